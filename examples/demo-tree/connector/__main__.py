import os


def main(options):
    print("runtime started with", " ".join(repr(o) for o in options), flush=True)
    print("runtime sees CONNECTOR_PROFILE =", repr(os.environ.get("CONNECTOR_PROFILE")), flush=True)
    return 0
