"""A short tour of the do_vereva_riv module."""
import do_vereva_riv

print("do_vereva_riv loaded from", do_vereva_riv.__file__)

# Recorded kit frames through a message parser.
import parser_demo  # noqa: E402

parser_demo.main()

# The hand, simulated on a pseudo-terminal.
import hand_demo  # noqa: E402

hand_demo.main()

# The kit, simulated on a pseudo-terminal.
import kit_demo  # noqa: E402

kit_demo.main()
