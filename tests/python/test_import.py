import do_vereva_riv


def test_imports():
    assert do_vereva_riv.__name__ == "do_vereva_riv"
