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
Changelogs are history, and keep what each version drew. bench/floor.c, the
benchmark's floor, draws as the code does: its numbers, its rejection
threshold and its ladder of comparisons must give the code's bands.

It also holds two facts that the documents share with the code:

- the authors have one name, "the zel authors", in that form wherever any
  file of the tree names them (packages, installer, licence, documents);
- release/README.md's lines that install Debian packages are the lists of
  release/zelrelease/needs.py, one line each, which each command checks
  before it works: the cross rows of release/linux-targets included, their
  architectures added; without recommends (binutils-multiarch would come
  in, and show among the packages that release/check compares), and in
  plain POSIX shell (no brace expansion).

    python3 -I -B tests/documents_test.py BANDS_PROGRAM SOURCE_DIR
    (CTest runs it as Documents.StateTheBandsOfTheCode)

With --processors, it holds the documents' lists of the Linux processors to
the targets' table, release/linux-targets, the one place they are written:
each list below must name every row it is about, and no other; the lists
of processors that zel is not built for must name no row; a release preset
that a document names must be a row's. A row added to the table without
the documents fails, naming the document and the processor.

    python3 -I -B tests/documents_test.py --processors SOURCE_DIR
    (CTest runs it as Documents.ListTheProcessorsOfTheTable)

First it tries itself on a table of documents it must refuse.
"""

import os
import re
import subprocess
import sys

HERE = os.path.realpath(__file__)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "release"))

from zelrelease import needs, targets  # noqa: E402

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


# bench/floor.c's draw: the number the generator's word is multiplied by,
# the threshold under which a product is drawn again (2^32 mod that number),
# what the product's high word is offset by, and the ladder of comparisons
# that gives the digit.
FLOOR = os.path.join("bench", "floor.c")
FLOOR_RANGE = re.compile(r"\bnext_word\(\)\s*\*\s*(\d+)u?\b")
FLOOR_THRESHOLD = re.compile(r"\(uint32_t\)\s*product\s*<\s*(\d+)u?\b")
FLOOR_OFFSET = re.compile(r"\(product\s*>>\s*32\)\s*\+\s*(\d+)")
FLOOR_LADDER = re.compile(r"(?:\bn\s*<=\s*\d+\s*\?\s*'\d'\s*:\s*)+'\d'")
FLOOR_RUNG = re.compile(r"\bn\s*<=\s*(\d+)\s*\?\s*'(\d)'")


def floor_faults(name, text, bands):
    """What bench/floor.c's draw gives that the code's does not, as lines."""
    found = []

    def line(at):
        return "%s:%d" % (name, text.count("\n", 0, at) + 1)

    def each(pattern, what, truth):
        matches = list(pattern.finditer(text))
        if not matches:
            found.append("%s: no %s found; it must be %d" % (name, what, truth))
        for match in matches:
            if int(match.group(1)) != truth:
                found.append("%s: %r: %s %s; the code's is %d" % (line(match.start()), match.group(0), what,
                                                                 match.group(1), truth))

    each(FLOOR_RANGE, "count of numbers drawn", bands.total)
    each(FLOOR_THRESHOLD, "rejection threshold (2^32 mod the count)", 2 ** 32 % bands.total)
    each(FLOOR_OFFSET, "first number drawn", bands.low)
    ladders = list(FLOOR_LADDER.finditer(text))
    if len(ladders) != 1:
        found.append("%s: %d ladders of comparisons that give the digit (n <= k ? 'd' : ... 'd'), not one"
                     % (name, len(ladders)))
    for ladder in ladders:
        drawn, first = [], bands.low
        for rung in FLOOR_RUNG.finditer(ladder.group(0)):
            drawn.append((int(rung.group(2)), first, int(rung.group(1))))
            first = int(rung.group(1)) + 1
        drawn.append((int(ladder.group(0)[-2]), first, bands.high))
        if drawn != bands.bands:
            found.append("%s: %r draws %s; the code draws %s" % (
                line(ladder.start()), ladder.group(0),
                ", ".join("%d-%d gives %d" % (f, l, o) for o, f, l in drawn), bands.in_words()))
    return found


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
    try:
        with open(os.path.join(source, FLOOR), encoding="utf-8") as file:
            found += floor_faults(FLOOR, file.read(), bands)
    except OSError as error:
        found.append("%s: cannot be read: %s; it must draw as the code does" % (FLOOR, error.strerror))
    return found


# The Linux processors: each list of them in the documents, held to the rows
# of release/linux-targets it is about.
LINUX = os.path.join("doc", "linux.md")
RELEASE = os.path.join("release", "README.md")
DEVELOPMENT = "DEVELOPMENT.md"
IN_CODE = re.compile(r"`([a-z0-9_]+)`")
WORD = re.compile(r"[a-z0-9_]+")
CROSS_COMPILER = re.compile(r"\bg\+\+-([a-z0-9_]+-linux-[a-z0-9_]+)\b")
C_LIBRARY = re.compile(r"\blibc6-dev:([a-z0-9_]+)")
CXX_LIBRARY = re.compile(r"\blibstdc\+\+-\d+-dev:([a-z0-9_]+)")


def of_rows(column, cross=False):
    """The names that a list of COLUMN of the rows (of those cross-built,
    with CROSS) must hold: [(name, row)]."""
    return lambda rows: [(column(row), row) for row in rows if row.emulator or not cross]


def machine(row):
    return row.machine


def arch(row):
    return row.arch


def triplet(row):
    return row.triplet


def preset_suffix(row):
    return row.preset[len("release-linux-"):]


# The document | what the list is | a pattern whose groups hold it | one name in it | the names it must hold:
# each document's one list of the processors (doc/linux.md's is its table of packages, below).
LISTS = [
    (RELEASE, "the architectures that dpkg is given to build",
     re.compile(r"for arch in ([a-z0-9_ ]+); do sudo dpkg --add-architecture"), WORD, of_rows(arch, cross=True)),
    (RELEASE, "the cross compilers installed to build",
     re.compile(r"\bgit cmake make g\+\+ ((?:[^\n]*\\\n)*[^\n]*)"), CROSS_COMPILER,
     of_rows(triplet, cross=True)),
    (RELEASE, "the C libraries installed to build", re.compile(r"((?:\blibc6-dev:[a-z0-9_]+[ \\\n]+)+)"), C_LIBRARY,
     of_rows(arch, cross=True)),
    (RELEASE, "the C++ libraries installed to build", re.compile(r"((?:\blibstdc\+\+-\d+-dev:[a-z0-9_]+[ \\\n]*)+)"),
     CXX_LIBRARY, of_rows(arch, cross=True)),
]
# Lists of the processors that zel is not built for, which must name no row.
NOT_BUILT = [
    (LINUX, "the processors that zel is not built for", re.compile(r"Debian 12 also releases (.+?)(?:\n\n|\Z)", re.S)),
    (RELEASE, "the processors that zel is not built for",
     re.compile(r"Debian 12 also releases these processors, for which zel is not built:(.+?)(?:\n\n|\Z)", re.S)),
]
# Which processors' programs are plain static, not static-pie: the Linked cells of doc/linux.md's table
# of packages, and rpmlint's override for those programs, which must agree.
RPMLINTRC = os.path.join("release", "rpmlintrc")
PLAIN_STATIC = re.compile(r"\^zel\\\.\(([a-z0-9_|]+)\): \[EW\]: position-independent-executable-suggested")
LINKED = ("static-pie", "static")
# doc/linux.md's table of packages: a row for each processor, its cells in
# this order, how its program is linked the seventh.
PACKAGE_ROW = re.compile(r"^\|\s*`([^`]*)`\s*\|\s*`([^`]*)`\s*\|\s*`(zel-<version>-Linux-[^`]*)`\s*\|\s*`([^`]*)`"
                         r"\s*\|\s*`([^`]*)`\s*\|\s*`([^`]*)`\s*\|\s*`([^`]*)`\s*\|", re.M)
# DEVELOPMENT.md's example of a processor added, which is none of the rows.
EXAMPLE = re.compile(r"the row: `([^`]+)`")
# A release preset named in a document must be a row's (or the example's).
PRESET = re.compile(r"\brelease-linux-([a-z0-9_]+)\b")
PRESET_NAMERS = ("README.md", DEVELOPMENT, RELEASE, LINUX)


def package_row(row):
    return (row.machine, row.arch, "zel-<version>-Linux-%s.tar.gz" % row.machine, "zel_<version>_%s.deb" % row.arch,
            "zel-<version>-1.%s.rpm" % row.rpm_arch,
            "zel-<version>-1-%s.pkg.tar.zst" % row.pacman_arch if row.pacman_arch else "-")


def processor_faults(texts, rows):
    """What the documents' lists of processors say that the rows do not, as
    lines. TEXTS: {document's path: its text}."""
    found = []

    def line(name, at):
        return "%s:%d" % (name, texts[name].count("\n", 0, at) + 1)

    def read(name):
        if name not in texts:
            said = "%s: not found; it lists the processors" % name
            found.extend([said] if said not in found else [])
            return ""
        return texts[name]

    for name, what, pattern, item, names_of in LISTS:
        expected = names_of(rows)
        match = pattern.search(read(name))
        if match is None:
            found.append("%s: %s not found: it must list %s" % (name, what, ", ".join(n for n, _ in expected)))
            continue
        listed = [word for group in match.groups() for word in item.findall(group)]
        where = line(name, match.start())
        for listed_name, row in expected:
            if listed_name not in listed:
                found.append("%s: %s do not name %s (release/linux-targets' %s row)" % (where, what, listed_name,
                                                                                         row.arch))
        for listed_name in sorted(set(listed)):
            if listed_name not in [n for n, _ in expected]:
                found.append("%s: %s name %s, where release/linux-targets gives %s" % (
                    where, what, listed_name, ", ".join(n for n, _ in expected)))
            elif listed.count(listed_name) > 1:
                found.append("%s: %s name %s twice" % (where, what, listed_name))

    for name, what, pattern in NOT_BUILT:
        match = pattern.search(read(name))
        if match is None:
            found.append("%s: %s not found" % (name, what))
            continue
        for word in IN_CODE.finditer(match.group(1)):
            for row in rows:
                if word.group(1) in (row.arch, row.machine):
                    found.append("%s: %s name %s, which is release/linux-targets' %s row" % (
                        line(name, match.start(1) + word.start()), what, word.group(1), row.arch))

    text = read(LINUX)
    table = list(PACKAGE_ROW.finditer(text))
    by_arch = {row.arch: row for row in rows}
    for match in table:
        row = by_arch.get(match.group(2))
        if row is None:
            found.append("%s: the table of packages has a row for %s, which is no row of release/linux-targets"
                         % (line(LINUX, match.start()), match.group(2)))
        elif match.groups()[:6] != package_row(row):
            found.append("%s: the table of packages' row for %s says %s; release/linux-targets' gives %s" % (
                line(LINUX, match.start()), row.arch, " | ".join(match.groups()[:6]), " | ".join(package_row(row))))
        if match.group(7) not in LINKED:
            found.append("%s: the table of packages' row for %s says its program is linked %s, not %s" % (
                line(LINUX, match.start()), match.group(2), match.group(7), " or ".join(LINKED)))
    plain = sorted(match.group(2) for match in table if match.group(7) == "static" and match.group(2) in by_arch)
    override = PLAIN_STATIC.search(read(RPMLINTRC))
    by_rpm = {row.rpm_arch: row.arch for row in rows}
    named = override.group(1).split("|") if override else []
    for name in named:
        if name not in by_rpm:
            found.append("%s: the processors whose programs are plain static name %s, which is no row's"
                         % (line(RPMLINTRC, override.start()), name))
    if sorted(by_rpm[name] for name in named if name in by_rpm) != plain:
        found.append("%s: the processors whose programs are plain static are %s; doc/linux.md's table says %s" % (
            line(RPMLINTRC, override.start()) if override else RPMLINTRC,
            ", ".join(sorted(by_rpm[name] for name in named if name in by_rpm)) or "none", ", ".join(plain) or "none"))
    said = [match.group(2) for match in table]
    for row in rows:
        if row.arch not in said:
            found.append("%s: the table of packages has no row for %s (release/linux-targets' %s row)"
                         % (LINUX, row.arch, row.arch))
        elif said.count(row.arch) > 1:
            found.append("%s: the table of packages has %d rows for %s" % (LINUX, said.count(row.arch), row.arch))

    example = EXAMPLE.search(read(DEVELOPMENT))
    presets = {row.preset for row in rows}
    if example is None:
        found.append("%s: the row of a processor added, 'the row: `...`', not found" % DEVELOPMENT)
    else:
        where = line(DEVELOPMENT, example.start())
        try:
            (added,) = targets.read(example.group(1))
        except targets.Malformed as error:
            found.append("%s: the example's row is not a row of the table: %s" % (where, error))
        else:
            presets.add(added.preset)
            for row in rows:
                if {added.arch, added.machine, added.preset, added.rpm_arch} & {row.arch, row.machine, row.preset,
                                                                                 row.rpm_arch}:
                    found.append("%s: the example of a processor added, %s, is release/linux-targets' %s row "
                                 "already" % (where, added.arch, row.arch))
    for name in PRESET_NAMERS:
        for match in PRESET.finditer(read(name)):
            if match.group(0) not in presets:
                found.append("%s: names the preset %s, which is no row's of release/linux-targets" % (
                    line(name, match.start()), match.group(0)))
    return found


def check_processors(source):
    rows = targets.load(os.path.join(source, "release", "linux-targets"))
    texts = {}
    for name in {name for name, *_ in LISTS + NOT_BUILT} | {LINUX, RPMLINTRC, DEVELOPMENT, *PRESET_NAMERS}:
        try:
            with open(os.path.join(source, name), encoding="utf-8") as file:
                texts[name] = file.read()
        except OSError:
            pass
    return rows, processor_faults(texts, rows)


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
# Lines of bench/floor.c's draw, and changes to them that the check must refuse:
# what | the text changed from | to | a word of the fault
FLOOR_TEXT = """\
    uint64_t product = (uint64_t)next_word() * 100u;
    while ((uint32_t)product < 96u) {
        product = (uint64_t)next_word() * 100u;
    }
    const int n = (int)(product >> 32) + 1;
    const char digit = n <= 64 ? '0' : n <= 84 ? '1' : '2';
"""
FLOOR_REFUSED = [
    ("a band's end", "n <= 84", "n <= 85", "65-85 gives 1, 86-100 gives 2; the code draws"),
    ("two outcomes swapped", "? '1' : '2'", "? '2' : '1'", "65-84 gives 2, 85-100 gives 1;"),
    ("a band more", "'1' : '2'", "'1' : n <= 99 ? '2' : '0'", "100-100 gives 0;"),
    ("a number drawn again", "next_word() * 100u;\n    }", "next_word() * 101u;\n    }",
     "count of numbers drawn 101; the code's is 100"),
    ("the threshold of another count", "< 96u", "< 100u", "rejection threshold (2^32 mod the count) 100;"),
    ("numbers from 0", "+ 1;", "+ 0;", "first number drawn 0; the code's is 1"),
    ("the ladder gone", "n <= 64 ? '0' : n <= 84 ? '1' : '2'", "digits[n]", "0 ladders of comparisons"),
    ("no rejection", "    while ((uint32_t)product < 96u) {\n", "    {\n", "no rejection threshold"),
]

ACCEPTED = [
    "| `0` | 64 in 100 |\n| `1` | 20 in 100 |\n| `2` | 16 in 100 |\nfrom 1 to 100: 1-64\ngives `0`, 65-84 gives `1`,"
    " 85-100 gives `2`. Windows 7 to 11, x86-64, 2026-12-14, 1 in a million, 100%.",
    ".TS\nl l.\n\\fBOutcome\\fP\t\\fBChance\\fP\n0\t64 in 100\n1\t20 in 100\n2\t16 in 100\n.TE\n"
    "draws a number from 1 to 100:\n1\\(en64 gives 0, 65\\(en84 gives 1, 85\\(en100 gives 2.",
    " 2 with chances of 64, 20 and 16 in 100, and leaves",
]


# Documents with the lists of three processors, and ways of changing them or
# the table that the check must refuse.
ROWS = """\
amd64 x86_64  x86_64-linux-gnu    -            release-linux       x86_64  x86_64
arm64 aarch64 aarch64-linux-gnu   qemu-aarch64 release-linux-arm64 aarch64 aarch64
armhf armv7l  arm-linux-gnueabihf qemu-arm     release-linux-armhf armv7hl armv7h
"""
RISCV64 = "riscv64 riscv64 riscv64-linux-gnu qemu-riscv64 release-linux-riscv64 riscv64 riscv64\n"
LISTS_TEXT = {
    LINUX: """\
| `uname -m` | `dpkg --print-architecture` | Tarball | Debian package | RPM package | pacman package | Linked | Machines |
|---|---|---|---|---|---|---|---|
| `x86_64` | `amd64` | `zel-<version>-Linux-x86_64.tar.gz` | `zel_<version>_amd64.deb` | `zel-<version>-1.x86_64.rpm` | `zel-<version>-1-x86_64.pkg.tar.zst` | `static-pie` | PCs |
| `aarch64` | `arm64` | `zel-<version>-Linux-aarch64.tar.gz` | `zel_<version>_arm64.deb` | `zel-<version>-1.aarch64.rpm` | `zel-<version>-1-aarch64.pkg.tar.zst` | `static-pie` | Arm |
| `armv7l` | `armhf` | `zel-<version>-Linux-armv7l.tar.gz` | `zel_<version>_armhf.deb` | `zel-<version>-1.armv7hl.rpm` | `zel-<version>-1-armv7h.pkg.tar.zst` | `static` | Arm |

Each program is linked statically, as the table's Linked column says.
Debian 12 also releases `s390x` (IBM Z),
`armel`, for which zel is not built (`release/README.md`, The targets,
says why); `riscv64` is a release architecture from Debian 13 on.
""",
    RELEASE: """\
for arch in arm64 armhf; do sudo dpkg --add-architecture $arch; done
sudo apt-get install git cmake make g++ g++-mingw-w64-x86-64-posix rpm \\
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf \\
    libc6-dev:arm64 libc6-dev:armhf libstdc++-12-dev:arm64 libstdc++-12-dev:armhf

Each package can be made alone: `release-linux`, or `release-linux-<arch>`.

Debian 12 also releases these processors, for which zel is not built:
`s390x` (IBM Z), built by `cmake/s390x-test.cmake`; and `armel`.
`riscv64` is not one of Debian 12's release architectures.
""",
    DEVELOPMENT: """\
| `release-linux-<arch>`, one for each cross row of `release/linux-targets` | Linux on that processor | `build-release-linux-<arch>` |

cmake --workflow --preset release-linux-armhf

1. the row: `riscv64 riscv64 riscv64-linux-gnu qemu-riscv64 release-linux-riscv64 riscv64 riscv64`;
2. the configure preset `{"name": "release-linux-riscv64"}`;
""",
    "README.md": "cmake --workflow --preset release-linux\n",
    RPMLINTRC: 'addFilter(r"^zel\\.(armv7hl): [EW]: position-independent-executable-suggested /usr/bin/zel$")\n',
}


def edit(name, old, new):
    def changed(texts):
        assert texts[name].count(old) == 1, old
        return dict(texts, **{name: texts[name].replace(old, new)})
    return changed


def kept(texts):
    return texts


# What | the change to the documents | the table | words each of which a fault must hold
LISTS_REFUSED = [
    ("a row added to the table alone", kept, ROWS + RISCV64, [
        "doc/linux.md: the table of packages has no row for riscv64 (release/linux-targets' riscv64 row)",
        "release/README.md:1: the architectures that dpkg is given to build do not name riscv64",
        "release/README.md:2: the cross compilers installed to build do not name riscv64-linux-gnu",
        "release/README.md:4: the C libraries installed to build do not name riscv64",
        "release/README.md:4: the C++ libraries installed to build do not name riscv64",
        "doc/linux.md:10: the processors that zel is not built for name riscv64, which is release/linux-targets' "
        "riscv64 row",
        "release/README.md:10: the processors that zel is not built for name riscv64",
        "DEVELOPMENT.md:5: the example of a processor added, riscv64, is release/linux-targets' riscv64 row already",
    ]),
    ("a row of the table of packages gone",
     edit(LINUX, "| `aarch64` | `arm64` | `zel-<version>-Linux-aarch64.tar.gz` | `zel_<version>_arm64.deb` | "
                 "`zel-<version>-1.aarch64.rpm` | `zel-<version>-1-aarch64.pkg.tar.zst` | `static-pie` | Arm |\n", ""),
     ROWS,
     ["doc/linux.md: the table of packages has no row for arm64"]),
    ("a row of the table of packages twice",
     edit(LINUX, "| `x86_64` |", "| `x86_64` | `amd64` | `zel-<version>-Linux-x86_64.tar.gz` | "
                                 "`zel_<version>_amd64.deb` | `zel-<version>-1.x86_64.rpm` | "
                                 "`zel-<version>-1-x86_64.pkg.tar.zst` | `static-pie` | PCs |\n| `x86_64` |"),
     ROWS, ["doc/linux.md: the table of packages has 2 rows for amd64"]),
    ("a package named by Debian's name where rpm's is wanted",
     edit(LINUX, "`zel-<version>-1.armv7hl.rpm`", "`zel-<version>-1.armhf.rpm`"), ROWS,
     ["doc/linux.md:5: the table of packages' row for armhf says armv7l | armhf | zel-<version>-Linux-armv7l.tar.gz"
      " | zel_<version>_armhf.deb | zel-<version>-1.armhf.rpm | zel-<version>-1-armv7h.pkg.tar.zst;"
      " release/linux-targets' gives"]),
    ("a row of the table of packages of no processor",
     edit(LINUX, "| `armv7l` | `armhf` |", "| `armv7l` | `armel` |"), ROWS,
     ["doc/linux.md:5: the table of packages has a row for armel, which is no row",
      "the table of packages has no row for armhf"]),
    ("a processor of no row",
     edit(RELEASE, "for arch in arm64 armhf; do sudo", "for arch in arm64 armhf sparc64; do sudo"), ROWS,
     ["release/README.md:1: the architectures that dpkg is given to build name sparc64, where release/linux-targets "
      "gives arm64, armhf"]),
    ("a cross compiler missing", edit(RELEASE, " g++-arm-linux-gnueabihf", ""), ROWS,
     ["release/README.md:2: the cross compilers installed to build do not name arm-linux-gnueabihf "
      "(release/linux-targets' armhf row)"]),
    ("the host's compiler as a cross compiler",
     edit(RELEASE, "    g++-aarch64", "    g++-x86_64-linux-gnu g++-aarch64"), ROWS,
     ["the cross compilers installed to build name x86_64-linux-gnu, where"]),
    ("a name twice", edit(RELEASE, "libc6-dev:arm64 libc6-dev:armhf", "libc6-dev:arm64 libc6-dev:armhf libc6-dev:arm64"),
     ROWS,
     ["release/README.md:4: the C libraries installed to build name arm64 twice"]),
    ("a program linked in no way of the two", edit(LINUX, "`static` | Arm", "`dynamic` | Arm"), ROWS,
     ["doc/linux.md:5: the table of packages' row for armhf says its program is linked dynamic, not static-pie or "
      "static", "release/rpmlintrc:1: the processors whose programs are plain static are armhf; doc/linux.md's "
      "table says none"]),
    ("a program said static-pie that rpmlint says is plain",
     edit(LINUX, "`static` | Arm", "`static-pie` | Arm"), ROWS,
     ["release/rpmlintrc:1: the processors whose programs are plain static are armhf; doc/linux.md's table says "
      "none"]),
    ("rpmlint's override for another processor", edit(RPMLINTRC, "(armv7hl)", "(armv7hl|aarch64)"), ROWS,
     ["release/rpmlintrc:1: the processors whose programs are plain static are arm64, armhf; doc/linux.md's table "
      "says armhf"]),
    ("rpmlint's override by Debian's name", edit(RPMLINTRC, "(armv7hl)", "(armhf)"), ROWS,
     ["release/rpmlintrc:1: the processors whose programs are plain static name armhf, which is no row's",
      "release/rpmlintrc:1: the processors whose programs are plain static are none; doc/linux.md's table says "
      "armhf"]),
    ("rpmlint's override gone", edit(RPMLINTRC, "position-independent", "position-dependent"), ROWS,
     ["release/rpmlintrc: the processors whose programs are plain static are none; doc/linux.md's table says armhf"]),
    ("a list reworded", edit(RELEASE, "for arch in arm64 armhf; do sudo", "for a in arm64 armhf; do sudo"), ROWS,
     ["release/README.md: the architectures that dpkg is given to build not found: it must list arm64, armhf"]),
    ("a processor that is built, among those that are not", edit(LINUX, "`armel`, for", "`armhf`, for"), ROWS,
     ["doc/linux.md:9: the processors that zel is not built for name armhf, which is release/linux-targets' "
      "armhf row"]),
    ("a preset of no row", edit(DEVELOPMENT, "--preset release-linux-armhf", "--preset release-linux-armel"), ROWS,
     ["DEVELOPMENT.md:3: names the preset release-linux-armel, which is no row's"]),
    ("an example that is a row", edit(DEVELOPMENT, "the row: `riscv64 riscv64 riscv64-linux-gnu qemu-riscv64 "
                                                   "release-linux-riscv64 riscv64 riscv64`",
                                      "the row: `arm64 aarch64 aarch64-linux-gnu qemu-aarch64 release-linux-arm64 "
                                      "aarch64 aarch64`"), ROWS,
     ["DEVELOPMENT.md:5: the example of a processor added, arm64, is release/linux-targets' arm64 row already",
      "DEVELOPMENT.md:6: names the preset release-linux-riscv64, which is no row's"]),
    ("an example that is no row", edit(DEVELOPMENT, "qemu-riscv64 release-linux-riscv64", "release-linux-riscv64"),
     ROWS, ["DEVELOPMENT.md:5: the example's row is not a row of the table: line 1: 6 fields, not 7"]),
    ("a document gone", lambda texts: {k: v for k, v in texts.items() if k != RELEASE}, ROWS,
     ["release/README.md: not found; it lists the processors"]),
]


def try_itself_on_lists():
    failures = []
    for what, change, table, words in LISTS_REFUSED:
        said = processor_faults(change(dict(LISTS_TEXT)), targets.read(table))
        for word in words:
            if not any(word in line for line in said):
                failures.append("%s: not refused with %r:\n  %s" % (what, word, "\n  ".join(said) or "nothing"))
    said = processor_faults(LISTS_TEXT, targets.read(ROWS))
    if said:
        failures.append("the documents' lists refused:\n  " + "\n  ".join(said))
    return failures


AUTHORS = "the zel authors"
ANY_AUTHORS = re.compile(r"(?<![\w-])(?:the\s+)?zel\s+authors(?![\w-])", re.IGNORECASE)


def authors_faults(name, text):
    """Every naming of the authors in TEXT that is not AUTHORS, as lines."""
    found = []
    for match in ANY_AUTHORS.finditer(plain(text)):
        if " ".join(match.group(0).split()) != AUTHORS:
            number = plain(text).count("\n", 0, match.start()) + 1
            found.append("%s:%d: %r: the authors are %r, in that one form" % (name, number, match.group(0), AUTHORS))
    return found


def shell_commands(markdown):
    """Each command of MARKDOWN's sh blocks, its continued lines joined, with
    the text of its block: [(command, block)]."""
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```", markdown, re.MULTILINE | re.DOTALL):
        for command in block.replace("\\\n", " ").splitlines():
            commands.append((" ".join(command.split()), block))
    return commands


def install_line_faults(markdown, lists, architectures):
    """What is wrong with MARKDOWN's lines that install Debian packages, as lines: each must install one
    of LISTS ({what: packages}, needs.documented()), without recommends and in plain POSIX shell, each
    list must have its line, and each cross row's architecture of ARCHITECTURES its dpkg
    --add-architecture."""
    found = []
    installs = [(command, block) for command, block in shell_commands(markdown)
                if re.search(r"\bapt-get install\b", command) and "xargs" not in command]

    def packages(command):
        words = command.split("apt-get install", 1)[1].split()
        return {word for word in words if not word.startswith("-")}

    for command, block in installs:
        if "--no-install-recommends" not in command.split():
            found.append("release/README.md: an install line without --no-install-recommends: %s" % command)
        if re.search(r"[{}]", command):
            found.append("release/README.md: its install lines use brace expansion, which only bash has")
        given = packages(command)
        if given not in [set(listed) for listed in lists.values()]:
            what, listed = max(lists.items(), key=lambda item: len(given & set(item[1])))
            found.append("release/README.md: an install line that is not one of needs.py's lists: nearest %s's,"
                         " it lacks %s and has %s besides: %s" % (what, " ".join(sorted(set(listed) - given)) or "none",
                                                                 " ".join(sorted(given - set(listed))) or "none",
                                                                 command))
    for what, listed in lists.items():
        if not any(packages(command) == set(listed) for command, _ in installs):
            found.append("release/README.md: no line installs what %s needs (needs.py): %s" % (what, " ".join(listed)))
    adding = [command for command, _ in shell_commands(markdown) if "--add-architecture" in command]
    for arch in architectures:
        if not any(re.search(r"(?<![\w:+-])%s(?![\w-])" % re.escape(arch), command) for command in adding):
            found.append("release/README.md: no dpkg --add-architecture for %s" % arch)
    return found


def module_map_faults(text, modules):
    """Where the map of release/zelrelease/__init__.py (TEXT), a line of each module's name and what it
    owns, is not the modules there (MODULES, names)."""
    mapped = set(re.findall(r"^  ([a-z_]+) +\S", text, re.MULTILINE))
    return (["release/zelrelease/__init__.py: no line for the module %s" % name for name in sorted(modules - mapped)]
            + ["release/zelrelease/__init__.py: a line for %s, which is no module" % name
               for name in sorted(mapped - modules)])


def check_facts(source):
    found = []
    for name, text in documents(source):
        found += authors_faults(name, text)
    table = targets.load(os.path.join(source, "release", "linux-targets"))
    with open(os.path.join(source, "release", "README.md"), encoding="utf-8") as readme:
        found += install_line_faults(readme.read(), needs.documented(table),
                                     [row.arch for row in table if row.emulator is not None])
    package = os.path.join(source, "release", "zelrelease")
    with open(os.path.join(package, "__init__.py"), encoding="utf-8") as init:
        found += module_map_faults(init.read(), {name[:-3] for name in os.listdir(package)
                                                 if name.endswith(".py") and name != "__init__.py"})
    return found


INSTALL = """```sh
for arch in arm64 i386; do sudo dpkg --add-architecture $arch; done
sudo apt-get install --no-install-recommends git g++-aarch64-linux-gnu g++-i686-linux-gnu \\
    libc6-dev:arm64 libc6-dev:i386 libstdc++-12-dev:arm64 libstdc++-12-dev:i386
sudo apt-get install --no-install-recommends gpgv python3
```
"""
INSTALL_LISTS = {"release/run": ("git", "g++-aarch64-linux-gnu", "g++-i686-linux-gnu", "libc6-dev:arm64", "libc6-dev:i386",
                                 "libstdc++-12-dev:arm64", "libstdc++-12-dev:i386"),
                 "the quick check": ("python3", "gpgv")}
INSTALL_ARCHITECTURES = ["arm64", "i386"]


def installing(markdown):
    return install_line_faults(markdown, INSTALL_LISTS, INSTALL_ARCHITECTURES)


MAP = """The commands:
  run         release/run: the release set
  check       release/check: the check
"""
# Facts the check must refuse: what | faults found | a word of the fault
REFUSED_FACTS = [
    ("the authors capitalised", authors_faults("doc", "Publisher: The zel authors"), "'The zel authors'"),
    ("the authors without the", authors_faults("doc", "Copyright 2026 zel\nauthors"), "'zel\\nauthors'"),
    ("the authors in capitals", authors_faults("doc", "\\fBTHE ZEL AUTHORS\\fP"), "'THE ZEL AUTHORS'"),
    ("recommends", installing(INSTALL.replace("--no-install-recommends git", "git")),
     "without --no-install-recommends"),
    ("brace expansion", installing(INSTALL.replace("libc6-dev:arm64 libc6-dev:i386", "libc6-dev:{arm64,i386}")),
     "brace expansion"),
    ("a package the list lacks", installing(INSTALL.replace("gpgv python3", "gpgv python3 gpg")),
     "nearest the quick check's, it lacks none and has gpg besides"),
    ("a row's compiler missing", installing(INSTALL.replace("g++-i686-linux-gnu ", "")),
     "nearest release/run's, it lacks g++-i686-linux-gnu and has none besides"),
    ("a list without its line", installing(INSTALL.replace("sudo apt-get install --no-install-recommends gpgv python3\n",
                                                           "")), "no line installs what the quick check needs"),
    ("a row's architecture not added", installing(INSTALL.replace("arm64 i386;", "arm64;")),
     "no dpkg --add-architecture for i386"),
    ("a module not in the map", module_map_faults(MAP, {"run", "check", "winget"}), "no line for the module winget"),
    ("a module gone from the tree", module_map_faults(MAP, {"run"}), "a line for check, which is no module"),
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
    for what, old, new, fault in FLOOR_REFUSED:
        assert old in FLOOR_TEXT, old
        said = floor_faults("floor.c", FLOOR_TEXT.replace(old, new), BANDS)
        if not any(fault in line for line in said):
            failures.append("floor.c, %s: not refused for %r: %s" % (what, fault, said))
    said = floor_faults("floor.c", FLOOR_TEXT, BANDS)
    if said:
        failures.append("refused floor.c's draw: %s" % said)
    for what, said, fault in REFUSED_FACTS:
        if not any(fault in line for line in said):
            failures.append("%s: not refused for %r: %s" % (what, fault, said))
    accepted = authors_faults("doc", "Copyright 2026 the zel authors\n.B the zel\nauthors") + installing(INSTALL) \
        + module_map_faults(MAP, {"run", "check"})
    if accepted:
        failures.append("refused facts that are right: %s" % accepted)
    return failures


def main_processors(source):
    failures = try_itself_on_lists()
    if failures:
        print("the check itself is wrong:", *failures, sep="\n")
        return 1
    rows, failures = check_processors(source)
    if failures:
        print("documents whose lists of processors are not release/linux-targets':", *failures, sep="\n")
        return 1
    print("every list of the processors names release/linux-targets' rows (%s)" % ", ".join(row.arch for row in rows))
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--processors":
        return main_processors(sys.argv[2])
    if len(sys.argv) != 3 or sys.argv[1].startswith("-"):
        sys.exit("usage: documents_test.py BANDS_PROGRAM SOURCE_DIR\n"
                 "       documents_test.py --processors SOURCE_DIR")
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
    failures = check_facts(sys.argv[2])
    if failures:
        print("documents that do not say what the code does:", *failures, sep="\n")
        return 1
    print("the authors have one name; release/README.md's install lines are needs.py's lists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
