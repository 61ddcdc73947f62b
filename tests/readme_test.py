#!/usr/bin/python3 -IB
"""The README is a front door: short, installing first, each guide once.

README.md must:

- be under 200 lines;
- name winget, apt and dnf in its first 80 lines, where the installation
  per platform starts;
- not say the Windows guide again: at most 3 of its lines longer than 40
  characters may stand word for word in windows/README.txt.in (markup,
  indentation, line breaks and the version's placeholder aside);
- keep the two lines that build, run and test zel exactly;
- link to no file by a relative path: the packages install README.md
  alone, where such a link is dead (documents are named instead);
- leave how the choice is drawn (MT19937, getrandom, rand_s) to the
  manual page;
- give the publisher's key's fingerprint on one line, fpr=..., that the
  line comparing zel.asc with it and the line taking the key out of rpm's
  database read, the comparison refusing a file of more than one key;
- give each system's lines as they work: apt's upgrade after apt update,
  dnf 4's and dnf 5's ways of adding the repository whole, each with the
  plugin it needs; and winget beside the Windows it needs, 10 1809 on.

    python3 -I -B tests/readme_test.py SOURCE_DIR
    (CTest runs it as Documents.ReadmeIsAFrontDoor)

First it tries itself on a table of READMEs it must refuse.
"""

import os
import re
import sys

MAX_LINES = 199
FIRST_LINES = 80
INSTALLERS = ("winget", "apt", "dnf")
LONG = 40
MAX_SHARED = 3
FRONT_DOOR = (
    "cmake -B build && cmake --build build && ./build/zel",
    "cmake -B build && cmake --build build && ctest --test-dir build --output-on-failure",
)
# Markdown's code and emphasis marks, which the plain-text guide has not,
# and the marks that open a quote or a list item.
MARKUP = re.compile(r"[`*]|^\s*(?:>\s*)+|^\s*(?:[-+]|\d+[.)])\s+")
# A link's target: [text](target), [label]: target, <a href="target">.
LINK = re.compile(r"\]\(\s*<?([^)\s>]+)|^\s*\[[^\]]+\]:\s*<?([^\s>]+)|\bhref\s*=\s*[\"']?([^\"'\s>]+)",
                  re.IGNORECASE)
# One with no scheme, that is not within the page, is a file beside it.
RELATIVE = re.compile(r"(?![a-z][a-z0-9+.-]*:|#)", re.IGNORECASE)


def words(text):
    """text as its words, one space apart, without markup; the Windows
    guide's version placeholder read as the README's."""
    text = text.replace("@PROJECT_VERSION@", "<version>")
    return " ".join(" ".join(MARKUP.sub("", line) for line in text.split("\n")).split())


def split(readme):
    lines = readme.split("\n")
    return lines[:-1] if lines and lines[-1] == "" else lines


def shared(lines, windows):
    """[(number, line)] of the lines longer than LONG that the guide says too."""
    guide = " %s " % words(windows)
    return [(number, line) for number, line in enumerate(lines, 1)
            if len(line) > LONG and words(line) and " %s " % words(line) in guide]


# How the choice is drawn: the manual page says it.
DRAWING = ("MT19937", "getrandom", "rand_s", "getentropy", "urandom")
# The lines that must stand in a sh block, each with what it is.
SHELL_LINES = [
    (re.compile(r"^fpr=\S+$"), "the line giving the fingerprint, fpr=..."),
    (re.compile(r"^gpg --show-keys --with-colons zel\.asc \| awk .*-v fpr=\"\$fpr\".*\$1 == \"pub\" \{ n\+\+ \}"
                r".*n == 1 && f == fpr"), "the line comparing zel.asc's one key with $fpr"),
    (re.compile(r"^sudo rpm -e \"gpg-pubkey-\$\(printf %s \"\$fpr\" \| tail -c 8 \| tr A-F a-f\)\"$"),
     "the line taking the key out of rpm's database"),
    (re.compile(r"^sudo dnf install 'dnf-command\(config-manager\)' && sudo dnf config-manager --add-repo \S+/zel\.repo"),
     "dnf 4's line, its plugin first"),
    (re.compile(r"^sudo dnf install 'dnf5-command\(config-manager\)' && "
                r"sudo dnf config-manager addrepo --from-repofile=\S+/zel\.repo"), "dnf 5's line, its plugin first"),
]


def shell_lines(readme):
    return [line.strip() for block in re.findall(r"^```sh\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
            for line in block.splitlines()]


def channel_faults(readme):
    """What the README says of the channels that it must not, or fails to say."""
    found = []
    for word in DRAWING:
        if word in readme:
            found.append("README.md: %s: how the choice is drawn is the manual page's" % word)
    lines = shell_lines(readme)
    for pattern, what in SHELL_LINES:
        if not any(pattern.search(line) for line in lines):
            found.append("README.md: it lacks %s" % what)
    if sum(line.startswith("fpr=") for line in lines) > 1:
        found.append("README.md: the fingerprint is given more than once")
    for upgrade in re.finditer(r"\bapt(?:-get)? upgrade\b", readme):
        if not re.search(r"\bapt(?:-get)? update && (?:sudo )?\Z", readme[:upgrade.start()]):
            found.append("README.md: apt upgrade without apt update first, which finds no release")
    windows = readme.split("winget install", 1)[0].rsplit("**Windows**", 1)[-1]
    if "1809" not in windows or "Windows 7" in windows:
        found.append("README.md: winget install stands beside another Windows than 10 1809 and later")
    return found


def faults(readme, windows):
    lines = split(readme)
    found = channel_faults(readme)
    if len(lines) > MAX_LINES:
        found.append("README.md: %d lines; it must be under %d" % (len(lines), MAX_LINES + 1))
    first = "\n".join(lines[:FIRST_LINES])
    for name in INSTALLERS:
        if not re.search(r"(?<![\w-])%s(?![\w-])" % name, first):
            found.append("README.md: %s is not in its first %d lines" % (name, FIRST_LINES))
    both = shared(lines, windows)
    if len(both) > MAX_SHARED:
        found.append("README.md: %d lines longer than %d characters stand word for word in "
                     "windows/README.txt.in, at most %d may:" % (len(both), LONG, MAX_SHARED))
        found += ["  README.md:%d: %s" % line for line in both]
    for line in FRONT_DOOR:
        if line not in lines:
            found.append("README.md: the line %r is not in it as it stands" % line)
    for number, line in enumerate(lines, 1):
        for link in LINK.finditer(line):
            target = next(group for group in link.groups() if group)
            if RELATIVE.match(target):
                found.append("README.md:%d: a link to %s, which the packages do not install beside it: "
                             "name the document instead" % (number, target))
    return found


CHANNELS = """**Windows** 10 (version 1809 or later) and 11:

winget install zel.zel

```sh
fpr=FINGERPRINT
gpg --show-keys --with-colons zel.asc | awk -F: -v fpr="$fpr" '$1 == "pub" { n++ } $1 == "fpr" && !f { f = $10 } END { print (n == 1 && f == fpr) ? "OK" : "NO" }'
sudo dnf install 'dnf-command(config-manager)' && sudo dnf config-manager --add-repo https://SITE/zel.repo  # dnf 4
sudo dnf install 'dnf5-command(config-manager)' && sudo dnf config-manager addrepo --from-repofile=https://SITE/zel.repo
sudo rpm -e "gpg-pubkey-$(printf %s "$fpr" | tail -c 8 | tr A-F a-f)"
```

Upgrades: `sudo apt-get update && sudo apt-get upgrade`.
"""


def readme(*middle, length=40, channels=CHANNELS):
    """A README that passes, with middle's lines after its first ones, and
    filled to length lines."""
    head = ["# zel", *channels.split("\n"), "sudo apt install zel", "sudo dnf install zel",
            *FRONT_DOOR, *middle]
    return "\n".join(head + ["-"] * max(0, length - len(head))) + "\n"


WINDOWS = """zel for 64-bit Windows
This is the README of zel @PROJECT_VERSION@.

    start /wait msiexec /i zel-@PROJECT_VERSION@-win64.msi /qn /norestart /l*v zel-install.log
    echo %ERRORLEVEL%

A newer version installs over an older one, which it replaces: Programs and
Features shows one zel. If the new version's install fails, the older zel
stays as it was. An older version does not install over a newer one; it
stops with "A newer zel is installed." (status 1603).
"""
COPIED = [
    "`start /wait msiexec /i zel-<version>-win64.msi /qn /norestart /l*v zel-install.log`",
    "A newer version installs over an older one, which it replaces: Programs and",
    "  Features shows one zel.  If the new version's install fails, the older zel",
    "stays as it was. An older version does not install over a newer one; it",
]
# READMEs the check must refuse: what | text | a word of the fault
REFUSED = [
    ("200 lines", readme(length=200), "200 lines"),
    ("winget missing", readme().replace("winget install zel.zel", "see README.txt"), "winget is not"),
    ("winget within a word only", readme().replace("winget install", "wingetter install"), "winget is not"),
    ("apt on line 81", readme(length=80).replace("sudo apt install zel", "") + "sudo apt install zel\n", "apt is not"),
    ("dnf missing", readme().replace("dnf", "yum"), "dnf is not"),
    ("four lines of the Windows guide, in markup, re-indented and spaced apart", readme(*COPIED), "4 lines"),
    ("the test line changed", readme().replace("--output-on-failure", "-V"), "is not in it"),
    ("the run line in code marks", readme().replace("&& ./build/zel", "&& ./build/zel`"), "is not in it"),
    ("a relative link", readme("See [the guide](doc/linux.md)."), "a link to doc/linux.md"),
    ("a relative link up", readme("[x]( <../DEVELOPMENT.md> )"), "a link to ../DEVELOPMENT.md"),
    ("a link's reference", readme("See [the guide][g].", "[g]: release/README.md"), "a link to release/README.md"),
    ("a link in HTML", readme('<a href="CHANGELOG.md">changes</a>'), "a link to CHANGELOG.md"),
    ("the Windows guide quoted and listed", readme(*("> " + line for line in COPIED[:2]),
                                                    *("- " + line for line in COPIED[2:])), "4 lines"),
    ("how the choice is drawn", readme("Each run seeds an MT19937 generator."), "MT19937: how the choice"),
    ("no fingerprint line", readme(channels=CHANNELS.replace("fpr=FINGERPRINT\n", "")), "lacks the line giving"),
    ("the fingerprint twice", readme(channels=CHANNELS.replace("fpr=FINGERPRINT\n", "fpr=A\nfpr=B\n")),
     "more than once"),
    ("a comparison that takes two keys", readme(channels=CHANNELS.replace("n == 1 && ", "")),
     "lacks the line comparing"),
    ("the key compared by eye alone", readme(channels=CHANNELS.replace('-v fpr="$fpr" ', "")),
     "lacks the line comparing"),
    ("the key left in rpm's database", readme(channels=CHANNELS.replace("sudo rpm -e", "# rpm -e")),
     "lacks the line taking the key out"),
    ("dnf 4 without its plugin", readme(channels=CHANNELS.replace("sudo dnf install 'dnf-command(config-manager)' && ",
                                                                  "")), "lacks dnf 4's line"),
    ("dnf 5's form in part", readme(channels=CHANNELS.replace("addrepo --from-repofile=", "addrepo ")),
     "lacks dnf 5's line"),
    ("apt upgrade alone", readme(channels=CHANNELS.replace("sudo apt-get update && sudo apt-get upgrade",
                                                           "sudo apt-get upgrade")), "apt upgrade without apt update"),
    ("winget beside Windows 7", readme(channels=CHANNELS.replace("10 (version 1809 or later)", "7 to")),
     "winget install stands beside"),
]
ACCEPTED = [
    readme(*COPIED[:3], "Features shows one zel.", "[a](https://example.org/x.md) [b](#licence)",
           "[c]: HTTPS://example.org/ <a href='mailto:x@example.org'>", length=199),
]


def try_itself():
    failures = []
    for what, text, fault in REFUSED:
        said = faults(text, WINDOWS)
        if not any(fault in line for line in said):
            failures.append("%s: not refused for %r: %s" % (what, fault, said))
    for text in ACCEPTED:
        said = faults(text, WINDOWS)
        if said:
            failures.append("refused a README that is right: %s" % said)
    return failures


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: readme_test.py SOURCE_DIR")
    failures = try_itself()
    if failures:
        print("the check itself is wrong:", *failures, sep="\n")
        return 1
    texts = []
    for name in ("README.md", os.path.join("windows", "README.txt.in")):
        with open(os.path.join(sys.argv[1], name), encoding="utf-8") as file:
            texts.append(file.read())
    failures = faults(*texts)
    if failures:
        print("README.md is not the front door it must be:", *failures, sep="\n")
        return 1
    lines = split(texts[0])
    print("README.md: %d lines; winget, apt and dnf in its first %d; %d of its lines longer than %d characters "
          "in windows/README.txt.in; the front door's lines; no relative link; the channels' lines"
          % (len(lines), FIRST_LINES, len(shared(lines, texts[1])), LONG))
    return 0


if __name__ == "__main__":
    sys.exit(main())
