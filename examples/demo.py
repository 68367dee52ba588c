"""A short tour of the do_vereva_riv module."""
import do_vereva_riv

print("do_vereva_riv loaded from", do_vereva_riv.__file__)
