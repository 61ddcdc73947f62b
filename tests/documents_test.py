#!/usr/bin/python3 -IB
"""The documents state the outcome bands that the code draws.

The bands are written once, in zel.hpp; tests/bands.cpp prints them as the
code draws them ("<outcome> <first> <last>" a line). This test finds every
statement of them in the source tree, wherever in a file it stands, and
holds it to the code:

- a chance tied to an outcome: "0 ... 64 in 100", "0 ... 64 times in 100",
  "0 ... 64%" on one line (a table's row, or a sentence);
- the chances in outcome order: "64, 20 and 16 in 100";
- a band: "1-64 gives 0" ("to" or an en dash for the hyphen, markup allowed);
- the draw's numbers: "a number from 1 to 100";
- and, in prose (those documents, *.md, *.txt, *.in), any other "k in 100",
  or "a-b" within the draw's numbers, which must be one of the chances or
  bands.

README.md, zel.1.in, windows/README.txt.in and the two package
descriptions (release/debian/control, and whichever file holds the RPM
spec's %description) must each state the chance of every outcome.
Changelogs are history, and keep what each version drew.

    python3 -I -B tests/documents_test.py BANDS_PROGRAM SOURCE_DIR
    (CTest runs it as Documents.StateTheBandsOfTheCode)

First it tries itself on a table of documents it must refuse.
"""

import os
import re
import subprocess
import sys

HERE = os.path.realpath(__file__)

# Markup between the words of a statement: Markdown's code and emphasis,
# roff's fonts and non-breaking spaces; roff's and Unicode's dashes are hyphens.
MARKUP = [(re.compile(r"\\f[BIRP]|\\f\(..|[`*_]|\\&"), ""), (re.compile(r"\\\(en|\\-|–|—"), "-"),
          (re.compile(r"\\ |\\~"), " ")]
OUTCOME = r"(?<![\w.,-])([0-9])(?![\w-]|[.,]\d)"
CHANCE = r"(\d+)(?:\s+(?:times\s+)?in\s+(\d+)\b|\s?%)"
TIED_CHANCE = re.compile(OUTCOME + r"[^\w\n]+" + CHANCE)
CHANCE_LIST = re.compile(r"\b(\d+),\s+(\d+),?\s+and\s+(\d+)\s+(?:times\s+)?in\s+(\d+)\b")
BAND = re.compile(r"\b(\d+)\s*(?:-|to|through)\s*(\d+)\s+gives?\s+" + OUTCOME)
DRAW = re.compile(r"\bnumbers?\s+from\s+(\d+)\s+to\s+(\d+)\b")
ANY_CHANCE = re.compile(r"(?<![\w.])" + CHANCE)
ANY_RANGE = re.compile(r"(?<![\w.:/-])(\d+)\s*-\s*(\d+)(?![\w.:/-])")

SKIPPED_DIRS = {".git", "node_modules", "__pycache__"}


class Bands:
    """What the code draws: [(outcome, first, last)], in order of numbers."""

    def __init__(self, lines):
        self.bands = [tuple(int(word) for word in line.split()) for line in lines]
        self.low, self.high = self.bands[0][1], self.bands[-1][2]
        self.total = self.high - self.low + 1
        self.chance = {}
        for outcome, first, last in self.bands:
            self.chance[outcome] = self.chance.get(outcome, 0) + last - first + 1
        self.outcomes = sorted(self.chance)

    def in_words(self):
        return ", ".join("%d-%d gives %d" % (first, last, outcome) for outcome, first, last in self.bands)


def percent(count, out_of):
    return "%g%%" % (100 * count / out_of)


def plain(text):
    for pattern, replacement in MARKUP:
        text = pattern.sub(replacement, text)
    return text


def faults(name, text, bands, required, prose=True):
    """What is wrong with the statements of the bands in text, as lines. Only
    prose is read for lone chances and ranges: code has its own ("[1-9]")."""
    text = plain(text)
    found = []
    covered = []  # spans already read as a statement
    stated = set()  # outcomes whose chance the text ties to them

    def line(at):
        return "%s:%d" % (name, text.count("\n", 0, at) + 1)

    def expect(match, said, truth):
        """said and truth in the same words: the statement must be the truth."""
        covered.append(match.span())
        if said != truth:
            found.append("%s: %r says %s; the code draws %s" % (line(match.start()), match.group(0), said, truth))

    for match in TIED_CHANCE.finditer(text):
        outcome, count, out_of = int(match.group(1)), int(match.group(2)), match.group(3)
        if outcome not in bands.chance:
            continue
        stated.add(outcome)
        if out_of is None:  # a percentage
            expect(match, "%s for %d" % (percent(count, 100), outcome),
                   "%s for %d" % (percent(bands.chance[outcome], bands.total), outcome))
        else:
            expect(match, "%d in %s for %d" % (count, out_of, outcome),
                   "%d in %d for %d" % (bands.chance[outcome], bands.total, outcome))
    for match in CHANCE_LIST.finditer(text):
        stated.update(bands.outcomes)
        expect(match, "%s, %s and %s in %s" % match.groups(),
               ", ".join(str(bands.chance[o]) for o in bands.outcomes[:-1])
               + " and %d in %d" % (bands.chance[bands.outcomes[-1]], bands.total))
    for match in BAND.finditer(text):
        first, last, outcome = (int(word) for word in match.groups())
        truth = ", ".join("%d-%d" % (f, l) for o, f, l in bands.bands if o == outcome) or "nothing"
        expect(match, "%d-%d gives %d" % (first, last, outcome), "%s gives %d" % (truth, outcome))
    for match in DRAW.finditer(text):
        expect(match, "numbers %s to %s" % match.groups(), "numbers %d to %d" % (bands.low, bands.high))

    def inside(span):
        return any(start <= span[0] and span[1] <= end for start, end in covered)

    # Any other chance or range within the draw's numbers is one of the code's.
    for match in ANY_CHANCE.finditer(text if prose else ""):
        count, out_of = int(match.group(1)), match.group(2)
        # A percentage alone may be of anything ("100%"); tied to an outcome it was read above.
        if inside(match.span()) or out_of is None or int(out_of) != bands.total:
            continue
        if count not in bands.chance.values():
            found.append("%s: %r is no outcome's chance; the code's are %s in %d" % (
                line(match.start()), match.group(0), sorted(bands.chance.values()), bands.total))
    for match in ANY_RANGE.finditer(text if prose else ""):
        first, last = int(match.group(1)), int(match.group(2))
        if inside(match.span()) or not bands.low <= first < last <= bands.high:
            continue
        if (first, last) not in [(f, l) for _, f, l in bands.bands] + [(bands.low, bands.high)]:
            found.append("%s: %r is no band of the code's: %s" % (line(match.start()), match.group(0),
                                                                 bands.in_words()))
    missing = set(bands.outcomes) - stated
    if required and missing:
        every = ", ".join("%d: %d in %d" % (o, c, bands.total) for o, c in sorted(bands.chance.items()))
        found.append("%s: states no chance for %s; it must state every outcome's (%s)" % (name, sorted(missing), every))
    return found


def documents(source):
    """(path relative to source, text) of every text file in the source tree."""
    for folder, dirs, files in os.walk(source):
        at_top = os.path.samefile(folder, source)
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS
                         and not (at_top and (d.startswith("build") or d.startswith("dist"))))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if "changelog" in name.lower() or os.path.realpath(path) == HERE or os.path.islink(path):
                continue
            try:
                with open(path, encoding="utf-8") as file:
                    text = file.read()
            except (UnicodeDecodeError, OSError):
                continue
            yield os.path.relpath(path, source), text


def required(name, text):
    return (name in ("README.md", "zel.1.in", os.path.join("windows", "README.txt.in"),
                     os.path.join("release", "debian", "control"))
            or "\n%description\n" in text)


def check_tree(source, bands):
    found = []
    seen = set()
    for name, text in documents(source):
        must = required(name, text)
        if must:
            seen.add("RPM spec" if "\n%description\n" in text else name)
        found += faults(name, text, bands, must, must or name.endswith((".md", ".txt", ".in")))
    for name in ("README.md", "zel.1.in", os.path.join("windows", "README.txt.in"),
                 os.path.join("release", "debian", "control"), "RPM spec"):
        if name not in seen:
            found.append("%s: not found in %s; it must state the bands" % (name, source))
    return found


BANDS = Bands(["0 1 64", "1 65 84", "2 85 100"])
# Documents the check must refuse: what | text | a word of the fault
REFUSED = [
    ("a chance in a table row", "| `0` | 64 in 100 |\n| `1` | 21 in 100 |\n| `2` | 16 in 100 |\n", "21 in 100"),
    ("a chance in a roff table", "0\t64 in 100\n1\t20 in 100\n2\t16 in 99\n", "16 in 99"),
    ("a chance in times", "    0   64 times in 100\n    1   16 times in 100\n    2   20 times in 100\n",
     "16 in 100 for 1;"),
    ("a percentage", "0: 64%, 1: 20 %, 2: 15%\n", "15% for 2;"),
    ("chances out of order", "coded 0, 1 and 2 with chances of 64, 16 and 20 in 100", "64, 16 and 20 in 100;"),
    ("a band's end", "1-64 gives `0`, 65-83 gives `1`, 84-100 gives `2`", "65-83 gives 1;"),
    ("a band in roff", r"1\(en64 gives 0, 65\(en84 gives 1, 85\(en99 gives 2", "85-99 gives 2;"),
    ("a band in words, wrapped", "from 1 to 64 gives 0, 65 to 84\ngives 1, 85 to 100 gives 0", "85-100 gives 0;"),
    ("the draw's numbers", "draws a number from 1 to 1000", "numbers 1 to 1000;"),
    ("a chance alone", "The digit 0 comes up most: 63 in 100 runs.", "'63 in 100'"),
    ("a range alone", "numbers 65-85 make a 1", "'65-85'"),
    ("a document with no chance", "zel makes a weighted choice.", "states no chance for [0, 1, 2]"),
    ("a document with two of three", "| 0 | 64 in 100 |\n| 1 | 20 in 100 |", "states no chance for [2]"),
]
ACCEPTED = [
    "| `0` | 64 in 100 |\n| `1` | 20 in 100 |\n| `2` | 16 in 100 |\nfrom 1 to 100: 1-64\ngives `0`, 65-84 gives `1`,"
    " 85-100 gives `2`. Windows 7 to 11, x86-64, 2026-12-14, 1 in a million, 100%.",
    ".TS\nl l.\n\\fBOutcome\\fP\t\\fBChance\\fP\n0\t64 in 100\n1\t20 in 100\n2\t16 in 100\n.TE\n"
    "draws a number from 1 to 100:\n1\\(en64 gives 0, 65\\(en84 gives 1, 85\\(en100 gives 2.",
    " 2 with chances of 64, 20 and 16 in 100, and leaves",
]


def try_itself():
    failures = []
    for what, text, fault in REFUSED:
        said = faults("doc", text, BANDS, True)
        if not any(fault in line for line in said):
            failures.append("%s: not refused for %r: %s" % (what, fault, said))
    for text in ACCEPTED:
        said = faults("doc", text, BANDS, True)
        if said:
            failures.append("refused %r: %s" % (text, said))
    return failures


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: documents_test.py BANDS_PROGRAM SOURCE_DIR")
    failures = try_itself()
    if failures:
        print("the check itself is wrong:", *failures, sep="\n")
        return 1
    printed = subprocess.run([sys.argv[1]], stdout=subprocess.PIPE, check=True, text=True).stdout
    bands = Bands(printed.splitlines())
    print("the code draws %s" % bands.in_words())
    failures = check_tree(sys.argv[2], bands)
    if failures:
        print("documents that do not state the code's bands:", *failures, sep="\n")
        return 1
    print("every statement of the bands agrees with the code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
