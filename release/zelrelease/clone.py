"""The user's clone, the commit the user chooses (the check's step, choose),
and the scratch clone that builds it.

git reads the user's clone in the user's environment less every variable
that would point it elsewhere or change what it reads (GIT_DIR and the rest
of git's local variables, the configuration given through the environment,
CDPATH), with replace refs ignored, so that a commit's name is its content.
The scratch clone is made and built in an environment of fixed settings
alone (build_environment): git there reads no configuration of the user's
or the system's, and its own is set for a plain checkout: no line-end
conversion, modes and links as committed, no hooks.
"""

import os
import re

from . import runner
from .findings import Findings
from .terminal import shown

# git's local variables (git rev-parse --local-env-vars), and those that pass
# configuration on the command line's behalf.
_LOCAL_GIT_VARIABLES = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR", "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_QUARANTINE_PATH",
}
_SHELL_VARIABLES = {"CDPATH", "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "GLOBIGNORE"}

# The scratch clone's own settings: the commit's bytes as committed.
SCRATCH_SETTINGS = (
    ("core.autocrlf", "false"), ("core.eol", "lf"), ("core.safecrlf", "false"), ("core.fileMode", "true"),
    ("core.symlinks", "true"), ("core.ignoreCase", "false"), ("core.precomposeUnicode", "false"),
    ("core.hooksPath", "/dev/null"), ("core.attributesFile", "/dev/null"), ("core.fsmonitor", "false"),
    ("core.sparseCheckout", "false"), ("advice.detachedHead", "false"),
)


class CannotRun(Exception):
    """The clone cannot give what the check needs; str() says why."""


def without_redirections(environ):
    """ENVIRON less what would point git or the shell elsewhere: release/run's
    environment, and release/check's with its PATH."""
    return {name: value for name, value in environ.items()
            if name not in _LOCAL_GIT_VARIABLES and name not in _SHELL_VARIABLES
            and not name.startswith(("GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "BASH_FUNC_"))}


def reading_git(env):
    """ENV for git reading the user's clone: replace refs ignored, so that a
    commit's name is its content, and no prompt."""
    return dict(env, GIT_NO_REPLACE_OBJECTS="1", GIT_TERMINAL_PROMPT="0")


def user_environment(environ=None):
    """The caller's environment, less what would point git or the shell elsewhere."""
    env = reading_git(without_redirections(os.environ if environ is None else environ))
    env["PATH"] = runner.SYSTEM_PATH
    return env


def build_environment(home, tmpdir, environ=None):
    """The whole environment of the scratch clone and its build: fixed
    settings, a home and a TMPDIR of the check's own, and of the caller's
    only the language, the time zone and how many jobs to run at once, none
    of which changes a byte of the set (CI builds in another locale and time
    zone to show it)."""
    environ = os.environ if environ is None else environ
    env = {name: value for name, value in environ.items()
           if name in ("LANG", "LANGUAGE", "TZ", "CMAKE_BUILD_PARALLEL_LEVEL") or name.startswith("LC_")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
    env.update(PATH=runner.SYSTEM_PATH, HOME=home, TMPDIR=tmpdir, GIT_CONFIG_NOSYSTEM="1",
               GIT_CONFIG_GLOBAL="/dev/null", GIT_NO_REPLACE_OBJECTS="1", GIT_TERMINAL_PROMPT="0")
    return env


def _text(data):
    return data.decode("utf-8", "replace").strip()


class Commit:
    """A commit of the clone, as the check names it to the user."""

    def __init__(self, oid, describe, date, how, signature_not_verified=False):
        self.oid = oid
        self.describe = describe
        self.date = date
        self.how = how
        self.signature_not_verified = signature_not_verified

    def __str__(self):
        return "%s (%s, %s)" % (self.oid, shown(self.describe), shown(self.date))


class Clone:
    """The user's clone, where release/check lives; only ever read."""

    def __init__(self, path):
        self.path = path
        self.env = user_environment()
        result = self.git("rev-parse", "--path-format=absolute", "--git-path", "objects")
        if result.status != 0:
            raise CannotRun("git cannot read the clone at %s (release/check only reads it; or check from a clone"
                            " of your own):\n%s" % (path, _text(result.errors)))
        self.objects = _text(result.output)

    def git(self, *args):
        return runner.run(["git", "-C", self.path, *args], env=self.env)

    def _commit_of(self, revision):
        result = self.git("rev-parse", "--verify", "--quiet", "--end-of-options", revision + "^{commit}")
        return _text(result.output) if result.status == 0 else None

    def has_commit(self, oid):
        return self._commit_of(oid) == oid

    def describe(self, oid):
        """git describe of OID and its committer date; None where the clone lacks it."""
        if not self.has_commit(oid):
            return None
        described = self.git("describe", "--tags", "--always", "--abbrev=12", oid)
        date = self.git("show", "--no-patch", "--format=%ci", oid)
        return _text(described.output), _text(date.output)

    def reachable(self, oid):
        """Whether a branch or tag of the clone (or a remote's branch) holds OID."""
        result = self.git("for-each-ref", "--count=1", "--contains", oid, "--format=%(refname)",
                          "refs/heads", "refs/tags", "refs/remotes")
        return result.status == 0 and bool(result.output.strip())

    def named(self, revision):
        """The commit that REVISION (the user's words on the command line) names."""
        oid = self._commit_of(revision)
        if oid is None:
            raise CannotRun("%r names no commit of this clone" % revision)
        describe, date = self.describe(oid)
        return Commit(oid, describe, date, "the commit named on the command line")

    def tagged(self, version):
        """The commit of the clone's annotated tag v<VERSION>, its signature checked where it has one."""
        tag = "v" + version
        ref = "refs/tags/" + tag
        result = self.git("rev-parse", "--verify", "--quiet", ref)
        if result.status != 0:
            raise CannotRun("this clone has no tag %s: fetch the project's tags (git fetch --tags), or name"
                            " the commit you trust with --commit" % tag)
        oid = _text(result.output)
        kind = _text(self.git("cat-file", "-t", oid).output)
        if kind != "tag":
            raise CannotRun("%s is a lightweight tag, which anyone's clone may move: the release's tags are"
                            " annotated; name the commit with --commit if you trust it" % tag)
        body = self.git("cat-file", "tag", oid).output
        signed = re.search(rb"^-----BEGIN (PGP|SSH) SIGNATURE-----$", body, re.M)
        verified = True
        if not signed:
            how = "tag %s, annotated, not signed" % tag
        else:
            said, verified = self._verified(tag, ref)
            how = "tag %s, annotated, signed: %s" % (tag, said)
        commit = self._commit_of(ref)
        if commit is None:
            raise CannotRun("tag %s names no commit" % tag)
        describe, date = self.describe(commit)
        return Commit(commit, describe, date, how, signature_not_verified=not verified)

    def _verified(self, tag, ref):
        """What git tag -v says of the signature, and whether it verified it; CannotRun for a bad one."""
        result = self.git("verify-tag", "--raw", ref)
        said = result.errors.decode("utf-8", "replace")
        good = re.search(r"^\[GNUPG:\] GOODSIG [0-9A-F]+ (.*)$", said, re.M)
        if result.status == 0:
            if good:
                return "a good signature from %s (git tag -v)" % shown(good.group(1)), True
            return "a good signature (git tag -v): %s" % shown(_text(result.errors).splitlines()[0]), True
        if re.search(r"^\[GNUPG:\] BADSIG ", said, re.M):
            raise CannotRun("the signature of tag %s is bad (git tag -v %s):\n%s" % (tag, tag, _text(result.errors)))
        if re.search(r"^\[GNUPG:\] (NO_PUBKEY|ERRSIG) ", said, re.M):
            return "with a key not held here, so not verified (git tag -v)", False
        if "No such file" in said or "cannot run" in said or "failed to" in said:
            return "not verified: git could not run the program that verifies it (git tag -v: %s)" % (
                shown(_text(result.errors).splitlines()[0]) if said.strip() else "no reason given"), False
        raise CannotRun("git tag -v %s does not accept its signature:\n%s" % (tag, _text(result.errors)))

    def scratch(self, oid, where, env):
        """A clone of commit OID in the new folder WHERE, checked out as committed, which reads this
        clone's objects and writes nothing to it. ENV is the build's environment."""
        if "\n" in self.objects or self.objects.startswith('"'):
            raise CannotRun("the clone's objects are in a folder whose name git's alternates cannot hold: %r"
                            % self.objects)

        def git(*args):
            result = runner.run(["git", "-C", where, *args], env=env)
            if result.status != 0:
                raise CannotRun("git %s in the scratch clone failed:\n%s" % (args[0], _text(result.errors)))

        result = runner.run(["git", "init", "--quiet", "--initial-branch=scratch", where], env=env)
        if result.status != 0:
            raise CannotRun("git cannot make a scratch clone in %s:\n%s" % (where, _text(result.errors)))
        for key, value in SCRATCH_SETTINGS:
            git("config", key, value)
        with open(os.path.join(where, ".git", "objects", "info", "alternates"), "w", encoding="utf-8") as out:
            out.write(self.objects + "\n")
        git("checkout", "--quiet", "--detach", oid)


def choose(found, commit, clone_path):
    """The check's step of the commit to build: the user's, COMMIT (from the command line) or the
    version's tag, never the download's; the record's against it. (the Clone, the Commit or None where
    there is none to build, Findings)."""
    findings = Findings()
    the_clone = Clone(clone_path)
    if commit is not None:
        chosen = the_clone.named(commit)
    elif found.version is not None:
        chosen = the_clone.tagged(found.version)
    else:
        findings.fail("no version to find the tag by, as the folder holds no one record: name the commit you"
                      " trust with --commit", "no commit to build")
        return the_clone, None, findings
    findings.say("commit %s: %s" % (chosen, chosen.how))
    if chosen.signature_not_verified:
        findings.skipped("the signature of the tag: not verified, as the key is not held here or gpg cannot run")
    if found.record is not None:
        named = found.record.git_commit
        if named == chosen.oid:
            findings.say("the record names it too")
        else:
            described = the_clone.describe(named)
            if described is None:
                where = "not in this clone"
            else:
                where = "%s, %s" % tuple(shown(part) for part in described)  # git's words: a tag's name is anyone's
                if not the_clone.reachable(named):
                    where += ", reachable from no branch or tag of this clone"
            findings.fail("the record names commit %s (%s), not the commit chosen, %s: the record's commit is"
                          " never built" % (named, where, chosen), "the record names another commit than the one"
                          " chosen")
    return the_clone, chosen, findings
