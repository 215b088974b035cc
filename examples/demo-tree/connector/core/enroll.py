import os


def main(words):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    print("enrolment would run from", here, "with", len(words), "word(s)")
    return 0
