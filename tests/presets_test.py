#!/usr/bin/python3 -IB
"""CMakePresets.json follows the targets' table, release/linux-targets.

A Linux processor is a row of the table, and its preset column names five
presets in CMakePresets.json: a configure preset, and the build, test,
package and workflow presets of that configure preset. This test holds the
file to the table both ways:

- each row has each of its five presets, once: the configure preset shown
  (not hidden), inheriting "release", and "cross" with ZEL_DEBIAN_ARCH the
  row's Debian architecture where the row has an emulator (none of that
  where it has none), its display name naming the row's tarball; the others
  naming that configure preset, the workflow configuring, building,
  testing and packaging it in that order;
- no preset named release-linux or release-linux-*, of any kind, and no
  preset or step that names one, is left without a row.

Each fault names the preset and the row, so that cmake does not stop in the
middle of a release.

    python3 -I -B tests/presets_test.py
    (CTest runs it as ReleaseTargets.PresetsFollowTheTable)

First it tries itself on a table of presets and rows it must refuse.
"""

import copy
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "release"))

from zelrelease import targets  # noqa: E402

KINDS = ("configure", "build", "test", "package", "workflow")
STEPS = ("configure", "build", "test", "package")
PREFIX = "release-linux"


def released(name):
    """A name that only a row of the table may give a preset."""
    return isinstance(name, str) and (name == PREFIX or name.startswith(PREFIX + "-"))


def inherited(configure, name, trail=()):
    """(the names NAME inherits from, its cache variables as CMake resolves
    them: its own first, then its parents' in their order), or a fault."""
    if name in trail:
        return None, "inherits from itself through %s" % " -> ".join(trail + (name,))
    preset = configure.get(name)
    if preset is None:
        return None, "inherits %s, which is no configure preset" % name
    parents = preset.get("inherits", [])
    parents = [parents] if isinstance(parents, str) else parents
    ancestors, variables = set(), {}
    for parent in reversed(parents):  # an earlier parent's value wins
        above, said = inherited(configure, parent, trail + (name,))
        if above is None:
            return None, said
        ancestors |= above | {parent}
        variables.update(said)
    for key, value in preset.get("cacheVariables", {}).items():
        variables[key] = value.get("value") if isinstance(value, dict) else value
    return ancestors, variables


def faults(presets, rows):
    """What is wrong between PRESETS (CMakePresets.json, parsed) and ROWS
    (the table's targets), as lines."""
    found = []
    lists = {kind: presets.get(kind + "Presets", []) for kind in KINDS}
    by_name = {kind: {} for kind in KINDS}
    for kind, listed in lists.items():
        for preset in listed:
            name = preset.get("name")
            if name in by_name[kind]:
                found.append("CMakePresets.json: the %s preset %s is there twice" % (kind, name))
            by_name[kind][name] = preset
    configure = by_name["configure"]
    ours = {row.preset: row for row in rows}

    def of_row(name, said):
        """A fault where NAME, SAID of in CMakePresets.json, is a released
        preset's name that no row gives."""
        if released(name) and name not in ours:
            found.append("CMakePresets.json: %s is no row's preset: release/linux-targets names %s"
                         % (said, ", ".join(sorted(ours))))

    for kind in KINDS:
        for name in by_name[kind]:
            of_row(name, "the %s preset %s" % (kind, name))

    for row in rows:
        where = "release/linux-targets' %s row" % row.arch
        name = row.preset

        def fault(what):
            found.append("%s, preset %s: %s" % (where, name, what))

        for kind in KINDS:
            if name not in by_name[kind]:
                fault("CMakePresets.json has no %s preset of that name" % kind)

        preset = configure.get(name)
        if preset is not None:
            if preset.get("hidden"):
                fault("the configure preset is hidden")
            ancestors, variables = inherited(configure, name)
            if ancestors is None:
                fault("the configure preset %s" % variables)
            else:
                arch = variables.get("ZEL_DEBIAN_ARCH")
                if "release" not in ancestors:
                    fault('the configure preset does not inherit "release"')
                if row.emulator is None and "cross" in ancestors:
                    fault('the row has no emulator, but the configure preset inherits "cross"')
                if row.emulator is None and arch is not None:
                    fault("the row has no emulator, but the configure preset sets ZEL_DEBIAN_ARCH to %s" % arch)
                if row.emulator is not None and "cross" not in ancestors:
                    fault('the row is cross-built, but the configure preset does not inherit "cross"')
                if row.emulator is not None and arch != row.arch:
                    fault("the configure preset sets ZEL_DEBIAN_ARCH to %s, not %s" % (arch, row.arch))
            tarball = "zel-<version>-Linux-%s.tar.gz" % row.machine
            if tarball not in preset.get("displayName", ""):
                fault("the configure preset's displayName does not name %s" % tarball)

        for kind in ("build", "test", "package"):
            preset = by_name[kind].get(name)
            if preset is not None and preset.get("configurePreset") != name:
                named = preset.get("configurePreset")
                fault("the %s preset is of %s" % (kind, "the configure preset %s" % named if named else "none"))
        workflow = by_name["workflow"].get(name)
        if workflow is not None:
            steps = [(step.get("type"), step.get("name")) for step in workflow.get("steps", [])]
            if steps != [(step, name) for step in STEPS]:
                fault("the workflow's steps are %s, not %s" % (
                    ", ".join("%s %s" % step for step in steps) or "none", ", ".join(STEPS) + " of it"))

    # A preset of another name that builds a released configure preset.
    for kind in ("build", "test", "package"):
        for name, preset in by_name[kind].items():
            if not released(name):
                named = preset.get("configurePreset")
                of_row(named, "the %s preset %s's configure preset %s" % (kind, name, named))
    for name, preset in by_name["workflow"].items():
        if not released(name):
            for step in preset.get("steps", []):
                of_row(step.get("name"), "the workflow preset %s's %s step, %s," % (name, step.get("type"),
                                                                                    step.get("name")))
    return found


# A small table and its presets, which the check must pass, and ways of
# changing them that it must refuse.
TABLE = """\
amd64 x86_64  x86_64-linux-gnu  -            release-linux       x86_64  x86_64
arm64 aarch64 aarch64-linux-gnu qemu-aarch64 release-linux-arm64 aarch64 aarch64
"""
RISCV64 = "riscv64 riscv64 riscv64-linux-gnu qemu-riscv64 release-linux-riscv64 riscv64 riscv64\n"


def presets_of(name, display, inherits, variables=None):
    """The five presets of one processor, as CMakePresets.json writes them."""
    configure = {"name": name, "inherits": inherits, "displayName": display}
    if variables:
        configure["cacheVariables"] = variables
    return {
        "configure": configure,
        "build": {"name": name, "configurePreset": name},
        "test": {"name": name, "inherits": "base", "configurePreset": name},
        "package": {"name": name, "configurePreset": name},
        "workflow": {"name": name, "steps": [{"type": step, "name": name} for step in STEPS]},
    }


def presets(*processors):
    document = {
        "version": 6,
        "configurePresets": [{"name": "base", "hidden": True},
                             {"name": "cross", "hidden": True, "inherits": "base"},
                             {"name": "release", "hidden": True},
                             {"name": "default", "inherits": "base"}],
        "buildPresets": [{"name": "default", "configurePreset": "default"}],
        "testPresets": [{"name": "base", "hidden": True}, {"name": "default", "configurePreset": "default"}],
        "packagePresets": [],
        "workflowPresets": [{"name": "default", "steps": [{"type": "configure", "name": "default"}]}],
    }
    for processor in processors:
        for kind, preset in processor.items():
            document[kind + "Presets"].append(preset)
    return document


NATIVE = presets_of("release-linux", "zel-<version>-Linux-x86_64.tar.gz", ["base", "release"])
ARM64 = presets_of("release-linux-arm64", "zel-<version>-Linux-aarch64.tar.gz", ["cross", "release"],
                   {"ZEL_DEBIAN_ARCH": "arm64"})
SPARC64 = presets_of("release-linux-sparc64", "zel-<version>-Linux-sparc64.tar.gz", ["cross", "release"],
                     {"ZEL_DEBIAN_ARCH": "sparc64"})


def change(kind, name, edit):
    """A change to the KIND preset NAME of the fixture's presets."""
    def changed(document):
        (preset,) = [p for p in document[kind + "Presets"] if p["name"] == name]
        edit(preset)
        return document
    return changed


def removed(kind, name):
    def changed(document):
        document[kind + "Presets"] = [p for p in document[kind + "Presets"] if p["name"] != name]
        return document
    return changed


def added(*extra):
    def changed(document):
        for kind, preset in extra:
            document[kind + "Presets"].append(copy.deepcopy(preset))
        return document
    return changed


def same(document):
    return document


ARM = "release-linux-arm64"
# What | the change to the presets | the table | words each of which a fault must hold
REFUSED = [
    ("a row added without its presets", same, TABLE + RISCV64,
     ["riscv64 row, preset release-linux-riscv64: CMakePresets.json has no %s preset" % kind for kind in KINDS]),
    ("presets without a row", added(*SPARC64.items()), TABLE,
     ["the %s preset release-linux-sparc64 is no row's preset" % kind for kind in KINDS]),
    ("a row's presets renamed in the table alone", same, TABLE.replace(ARM, "release-linux-aarch64"),
     ["arm64 row, preset release-linux-aarch64: CMakePresets.json has no configure preset",
      "the workflow preset release-linux-arm64 is no row's preset"]),
    ("the workflow preset missing", removed("workflow", ARM), TABLE,
     ["arm64 row, preset release-linux-arm64: CMakePresets.json has no workflow preset"]),
    ("the package preset missing", removed("package", ARM), TABLE,
     ["arm64 row, preset release-linux-arm64: CMakePresets.json has no package preset"]),
    ("a preset twice", added(("build", ARM64["build"])), TABLE,
     ["the build preset release-linux-arm64 is there twice"]),
    ("a build preset of another's configure preset",
     change("build", ARM, lambda p: p.update(configurePreset="release-linux")), TABLE,
     ["arm64 row, preset release-linux-arm64: the build preset is of the configure preset release-linux"]),
    ("a test preset of no configure preset", change("test", ARM, lambda p: p.pop("configurePreset")), TABLE,
     ["arm64 row, preset release-linux-arm64: the test preset is of none"]),
    ("a copied block with the architecture left",
     change("configure", ARM, lambda p: p.update(cacheVariables={"ZEL_DEBIAN_ARCH": "armhf"})), TABLE,
     ["arm64 row, preset release-linux-arm64: the configure preset sets ZEL_DEBIAN_ARCH to armhf, not arm64"]),
    ("a cross row without the cross toolchain",
     change("configure", ARM, lambda p: p.update(inherits=["base", "release"])), TABLE,
     ['the row is cross-built, but the configure preset does not inherit "cross"']),
    ("the native row cross-built",
     change("configure", "release-linux", lambda p: p.update(inherits=["cross", "release"])), TABLE,
     ['amd64 row, preset release-linux: the row has no emulator, but the configure preset inherits "cross"']),
    ("the native row given an architecture",
     change("configure", "release-linux", lambda p: p.update(cacheVariables={"ZEL_DEBIAN_ARCH": "amd64"})), TABLE,
     ["amd64 row, preset release-linux: the row has no emulator, but the configure preset sets ZEL_DEBIAN_ARCH "
      "to amd64"]),
    ("not a release build", change("configure", ARM, lambda p: p.update(inherits="cross")), TABLE,
     ['arm64 row, preset release-linux-arm64: the configure preset does not inherit "release"']),
    ("inheriting a preset that is not there",
     change("configure", ARM, lambda p: p.update(inherits=["crosss", "release"])), TABLE,
     ["the configure preset inherits crosss, which is no configure preset"]),
    ("inheriting itself", change("configure", ARM, lambda p: p.update(inherits=[ARM])), TABLE,
     ["inherits from itself through release-linux-arm64 -> release-linux-arm64"]),
    ("a hidden configure preset", change("configure", ARM, lambda p: p.update(hidden=True)), TABLE,
     ["arm64 row, preset release-linux-arm64: the configure preset is hidden"]),
    ("another processor's tarball in the display name",
     change("configure", ARM, lambda p: p.update(displayName="zel-<version>-Linux-armv7l.tar.gz")), TABLE,
     ["the configure preset's displayName does not name zel-<version>-Linux-aarch64.tar.gz"]),
    ("a workflow that does not package", change("workflow", ARM, lambda p: p["steps"].pop()), TABLE,
     ["the workflow's steps are configure release-linux-arm64, build release-linux-arm64, "
      "test release-linux-arm64, not configure, build, test, package of it"]),
    ("a workflow step of another preset",
     change("workflow", ARM, lambda p: p["steps"][1].update(name="release-linux")), TABLE,
     ["the workflow's steps are configure release-linux-arm64, build release-linux,"]),
    ("a preset of another name that builds a row's configure preset that is gone",
     added(("build", {"name": "mine", "configurePreset": "release-linux-sparc64"})), TABLE,
     ["the build preset mine's configure preset release-linux-sparc64 is no row's preset"]),
    ("a workflow of another name with a step of no row",
     added(("workflow", {"name": "all", "steps": [{"type": "configure", "name": "release-linux-sparc64"}]})),
     TABLE, ["the workflow preset all's configure step, release-linux-sparc64, is no row's preset"]),
]


def through_a_parent(document):
    """The architecture from a hidden preset between, as CMake resolves it."""
    document["configurePresets"].append({"name": "cross-arm64", "hidden": True, "inherits": "cross",
                                         "cacheVariables": {"ZEL_DEBIAN_ARCH": {"type": "STRING",
                                                                                "value": "arm64"}}})
    preset = change("configure", ARM, lambda p: p.update(inherits=["cross-arm64", "release"]))(document)
    return change("configure", ARM, lambda p: p.pop("cacheVariables"))(preset)


ACCEPTED = [
    ("the fixture", same, TABLE),
    ("the architecture from a parent between", through_a_parent, TABLE),
    ("a row added with its presets", added(*SPARC64.items()),
     TABLE + "sparc64 sparc64 sparc64-linux-gnu qemu-sparc64 release-linux-sparc64 sparc64 -\n"),
]


def try_itself():
    failures = []
    fixture = presets(NATIVE, ARM64)
    for what, edit, table, words in REFUSED:
        said = faults(edit(copy.deepcopy(fixture)), targets.read(table))
        for word in words:
            if not any(word in line for line in said):
                failures.append("%s: not refused with %r:\n  %s" % (what, word, "\n  ".join(said) or "nothing"))
    for what, edit, table in ACCEPTED:
        said = faults(edit(copy.deepcopy(fixture)), targets.read(table))
        if said:
            failures.append("%s: refused:\n  %s" % (what, "\n  ".join(said)))
    return failures


def main():
    if len(sys.argv) != 1:
        sys.exit("usage: presets_test.py")
    failures = try_itself()
    if failures:
        print("the check itself is wrong:", *failures, sep="\n")
        return 1
    rows = targets.load(os.path.join(ROOT, "release", "linux-targets"))
    with open(os.path.join(ROOT, "CMakePresets.json"), encoding="utf-8") as file:
        document = json.load(file)
    failures = faults(document, rows)
    if failures:
        print("CMakePresets.json and release/linux-targets disagree:", *failures, sep="\n")
        return 1
    print("CMakePresets.json has the %d presets of each of release/linux-targets' rows (%s), and no other"
          % (len(KINDS), ", ".join(row.arch for row in rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
