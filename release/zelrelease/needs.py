"""What each release command needs of Debian 12, in one place, and the one
check of it that every command makes before any work.

Each list names Debian 12's packages; a cross target's compiler and
libraries come from its row of release/linux-targets (CROSS). check() asks
dpkg which of a list are installed, and asks of what must also work here
(the caller's checks, such as pacman.cannot_build) whether it can. What is
missing is said on one line, Missing, as the command that installs it on
Debian 12, run as root: `dpkg --add-architecture` for another
architecture's package, `apt-get update`, then `apt-get install`, without
recommends, as CI installs them (a recommended package would come in too,
and show among those the check compares with a record's). The documents'
install lines are these lists, documented() (tests/documents_test.py holds
them to it).
"""

from . import clone, runner
from .terminal import shown

# What the release commands are written in: with it alone, each says what else it needs.
LANGUAGE = ("python3",)
# What release/run needs to make the set, with CROSS for each cross target.
MAKE = LANGUAGE + ("git", "cmake", "make", "g++", "g++-mingw-w64-x86-64-posix", "strip-nondeterminism", "wixl",
                   "msitools", "rpm", "makepkg", "libarchive-tools", "zstd")
# A cross target's compiler, and Debian's C and C++ libraries for its architecture, beside the host's.
CROSS = ("g++-{triplet}", "libc6-dev:{arch}", "libstdc++-12-dev:{arch}")
# What release/run's tests need besides, which release/check leaves out: wine and the emulators.
TESTS = ("wine", "qemu-user", "libgtest-dev", "googletest")
# What release/check needs besides release/run's: diffoscope's summary of a difference, what reads
# and verifies a signed set's signatures (rpmkeys is rpm's, which release/run needs already), and what
# attaches them as release/sign does, whose record names the signing tools' packages.
CHECK = ("diffoscope-minimal", "osslsigncode", "openssl", "python3-asn1crypto", "gpgv", "gpg", "gpg-agent")
# The quick check, --rebuilders, which builds nothing; with --authenticode-ca, and with --openpgp-cert.
QUICK = LANGUAGE + ("gpgv",)
QUICK_AUTHENTICODE = ("osslsigncode", "openssl", "python3-asn1crypto")
QUICK_OPENPGP = ("rpm",)
SIGN = LANGUAGE + ("python3-asn1crypto", "osslsigncode", "openssl", "rpm", "gpg", "gpg-agent", "wixl", "msitools")
REPOSITORY = LANGUAGE + ("git", "gpg", "gpg-agent", "gpgv", "rpm", "apt-utils", "createrepo-c",
                         "pacman-package-manager", "libarchive-tools", "msitools")
# What the publisher uploads the site with (release/README.md, "Making a release").
UPLOAD = ("rsync",)


def cross(table):
    """The packages of each cross target of TABLE (targets.Target rows)."""
    return tuple(package.format(triplet=row.triplet, arch=row.arch)
                 for row in table if row.emulator is not None for package in CROSS)


def documented(table):
    """Every install line of the documents, by what it is for: {words: packages}."""
    return {
        "release/run": MAKE + cross(table),
        "release/run's tests": TESTS,
        "release/check, besides release/run's": CHECK,
        "release/check, to say what else it needs": LANGUAGE,
        "the quick check": QUICK + QUICK_AUTHENTICODE + QUICK_OPENPGP,
        "making a release": tuple(dict.fromkeys(SIGN + REPOSITORY + UPLOAD)),
    }


class Missing(Exception):
    """What a command needs and this system lacks; str() is the one line that says how to install it."""


def installed():
    """name (with :arch where foreign) -> version of every Debian package installed here; Failed where
    dpkg cannot say."""
    env = clone.user_environment()
    try:
        arch = runner.checked(["dpkg", "--print-architecture"], env=env).strip()
        listing = runner.checked(["dpkg-query", "--show",
                                  "--showformat=${db:Status-Abbrev}\t${binary:Package}\t${Version}\n"], env=env)
    except runner.Failed as failure:
        raise runner.Failed("dpkg cannot say which Debian packages are installed here (the release tools run on"
                            " Debian 12): %s" % shown(str(failure))) from None
    return installed_from(listing, arch)


def installed_from(listing, arch):
    """name (with :arch where foreign) -> version of each package that LISTING, lines of dpkg-query's
    db:Status-Abbrev, binary:Package and Version, gives as installed: its status letter, the second,
    is i, whatever is wanted of it (ii, or hi for a package on hold)."""
    found = {}
    for line in listing.splitlines():
        status, name, version = line.split("\t")
        if status[1:2] == "i":
            found[name[: -len(":" + arch)] if name.endswith(":" + arch) else name] = version
    return found


def install_line(packages):
    """The command that installs PACKAGES on Debian 12, run as root."""
    foreign = sorted({package.split(":", 1)[1] for package in packages if ":" in package})
    steps = ["dpkg --add-architecture %s" % arch for arch in foreign]
    steps += ["apt-get update", "apt-get install --no-install-recommends " + " ".join(packages)]
    return " && ".join(steps)


def check(packages, usable=()):
    """Missing, one line, where a package of PACKAGES is not installed here, or where a check of USABLE
    (functions that give why what they check cannot work here, or None) says so."""
    have = installed()
    lacking = sorted(dict.fromkeys(package for package in packages if package not in have))
    if lacking:
        raise Missing("missing %s; install %s as root: %s" % (
            " ".join(lacking), "it" if len(lacking) == 1 else "them", install_line(lacking)))
    for why in filter(None, (each() for each in usable)):
        raise Missing(why)


def building(table, tests):
    """What release/run needs to make the set for TABLE, with its tests where TESTS."""
    return MAKE + cross(table) + (TESTS if tests else ())


def checking(table):
    """What release/check needs: release/run's, without the tests, and what verifies and attaches signatures."""
    return MAKE + cross(table) + CHECK


def quick_checking(authority, certificates):
    """What the quick check needs, with what verifies the Authenticode or OpenPGP signatures where it is
    asked to."""
    return QUICK + (QUICK_AUTHENTICODE if authority else ()) + (QUICK_OPENPGP if certificates else ())
