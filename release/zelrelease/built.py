"""The check's set built here from the commit chosen: the one kept in the
user's cache from an earlier check, where it holds together and was built
with the Debian packages installed now, or built now, in a scratch clone,
by that commit's own release/run, and kept.

Its value, Built, is the set (a cache.KeptSet, read through a descriptor of
its folder), its record's name and its record. The step is three functions,
so that the report says where the set is built before the minutes it takes:
from_cache, then build and keep where nothing was kept.
"""

import os

from . import cache, clone, needs, record, runner
from .findings import Findings
from .terminal import shown


class CannotBuild(Exception):
    """The set cannot be built or read here; str() says why, and FINDINGS what the step said before it
    stopped."""

    def __init__(self, why, findings=None):
        super().__init__(why)
        self.findings = findings or Findings()


class Built:
    """A set built here: SET (cache.KeptSet), its RECORD_NAME and RECORD (record.Record); for the set
    with the download's signatures attached, LEFT_OUT, the names of the signed files it leaves out, as
    their signatures were not downloaded."""

    def __init__(self, kept, left_out=()):
        self.set = kept
        self.left_out = left_out
        self.record_name = next(name for name in kept.files if record.version_of_file_name(name))
        self.record = record.read(kept.read(self.record_name))

    @property
    def files(self):
        return self.set.files

    @property
    def sha256(self):
        return self.set.sha256


def changed_since(depends):
    """The first package of DEPENDS (Package) whose version installed here is another, as a line; or None."""
    installed = needs.installed()
    for name, version in depends:
        if installed.get(name) != version:
            return "%s: %s now, %s then" % (name, installed.get(name, "not installed"), version)
    return None


def _open_cache(findings):
    """The user's cache, its lock taken; None where it cannot be used (said), Refused where it is not theirs."""
    root = cache.root()
    try:
        kept = cache.Cache(root)
        kept.tidy()
        return kept
    except cache.Refused:
        raise
    except OSError as error:
        findings.say("the cache folder %s cannot be used (%s): the set built here is not kept" % (
            shown(root), shown(error.strerror or str(error))))
        return None


def _kept(findings, kept_cache, chosen):
    """The set kept for CHOSEN where it holds together and its packages are those installed now."""
    kept = kept_cache.kept(chosen.oid)
    if kept is None:
        return None
    where = shown(kept.where)
    why = cache.whole(kept, chosen.oid)
    if why is None:
        found = Built(kept)
        changed = changed_since(found.record.installed_build_depends)
        if changed is None:
            findings.say("the set that an earlier check built from it, kept in %s: the Debian packages it was built"
                         " with are those installed now" % where)
            return found
        findings.say("the set kept in %s was built with other Debian packages than those installed now (%s):"
                     " building again" % (where, changed))
    else:
        findings.say("the set kept in %s does not hold together (%s): building again" % (where, shown(why)))
    kept.close()
    return None


def from_cache(chosen, scratch, use_cache):
    """The set built here, as kept in the user's cache, where USE_CACHE: (the Built, or None where it is to
    be built now; the cache to keep it in, or None; Findings, whose last line, where it is to be built,
    says where: the build takes minutes)."""
    findings = Findings()
    kept_cache = _open_cache(findings) if use_cache else None
    found = _kept(findings, kept_cache, chosen) if kept_cache is not None else None
    if found is None:
        findings.say("building in %s, without the tests: release/run --no-tests, as commit %s has it" % (
            shown(os.path.join(scratch, "zel")), chosen.oid))
    return found, kept_cache, findings


def keep(kept_cache, chosen, built):
    """BUILT, the set built now from CHOSEN, kept in KEPT_CACHE for later checks: Findings."""
    findings = Findings()
    try:
        findings.say("kept in %s, for later checks of this commit" % shown(kept_cache.store(chosen.oid, built.set)))
    except OSError as error:
        findings.say("not kept in %s: %s" % (shown(kept_cache.path), shown(str(error))))
    return findings


def build(the_clone, chosen, scratch):
    """The set built now from CHOSEN, in a scratch clone in SCRATCH, without the tests: (Built, Findings);
    CannotBuild, with the last lines of the build's log, where it fails."""
    where = os.path.join(scratch, "zel")
    env = clone.build_environment(os.path.join(scratch, "home"), os.path.join(scratch, "tmp"))
    the_clone.scratch(chosen.oid, where, env)
    log_path = os.path.join(scratch, "build.log")
    with open(log_path, "wb") as log:
        result = runner.run([os.path.join(where, "release", "run"), "--no-tests"], env=env, cwd=where,
                            stdout=log, stderr=runner.STDOUT)
    if result.status != 0:
        findings = Findings()
        with open(log_path, "rb") as log:
            for line in log.read().splitlines()[-30:]:
                findings.say("    " + shown(line))
        raise CannotBuild("the build of commit %s failed (above, the last lines of its log)" % chosen.oid, findings)
    dist = os.path.join(where, "dist")
    fd = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        kept = cache.read_set(fd, dist)
    except cache.Refused as error:
        os.close(fd)
        raise CannotBuild("the set built here is not one release/check can read: %s" % error) from None
    why = cache.whole(kept, chosen.oid)
    if why is not None:
        raise CannotBuild("the set built here does not hold together: %s" % why)
    findings = Findings()
    findings.say("built: %d files" % len(kept.files))
    return Built(kept), findings
