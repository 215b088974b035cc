import os


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(here, "VERSION"), encoding="utf-8") as f:
        print("app from", here, "version", f.read().strip())
