"""What a step of the check found, as a value: each step makes its own and
returns it with what it gives the steps after it. The command prints the
lines under the step's heading; the verdict reads the failures.
"""

import collections

# REASON, a few words for the last line; whether the Debian packages that the record names, other than
# those used here, may explain it (a file that differs, and is what its own sums say it is).
Failure = collections.namedtuple("Failure", "reason packages_may_explain")


class Findings:
    """The LINES a step says, in order; its FAILURES (Failure); and NOT_DONE, what it could not do,
    said once every step has run."""

    def __init__(self):
        self.lines = []
        self.failures = []
        self.not_done = []

    def say(self, line=""):
        self.lines.append(line)

    def fail(self, line, reason, packages_may_explain=False):
        self.lines.append(line)
        self.failures.append(Failure(reason, packages_may_explain))

    def skipped(self, line):
        self.not_done.append(line)

    def __iadd__(self, other):
        self.lines += other.lines
        self.failures += other.failures
        self.not_done += other.not_done
        return self
