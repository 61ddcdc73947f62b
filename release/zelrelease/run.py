"""release/run: zel's release set, made in dist/ from the commit checked out.

A pipeline of steps: what it needs of this system (needs), the commit, each preset built,
tested and packaged (built_preset, a value for each), the Debian and RPM
packages of each Linux tarball, the installer of the Windows zip, the
source (the commit's tree), the bill of materials, the record of the build
and SHA256SUMS. What goes into the record and the bill of materials is what
the build was seen to use (toolchain), gathered in one value (Used). Every
command's status is checked: a step that fails stops the release with the
command, its status and its errors, and leaves no dist/. The set is made in
dist.partial/ and replaces dist/ only when whole.
"""

import collections
import hashlib
import os
import shutil
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

from . import bom, cli, clone, deb, msi, names, needs, pacman, record, rpm, sums, targets, toolchain, updates
from .runner import Failed, checked, pipeline

USAGE = "release/run [--no-tests]"
DESCRIPTION = """\
Makes zel's release set in dist/ from the commit checked out: each target
built, tested and packaged by its release preset, then the Debian and RPM
packages, the Windows installer, the source, the bill of materials, the
record of the build and SHA256SUMS.

  --no-tests  build and package without running the tests (release/check)

A release refuses to record Debian packages that have updates waiting in
apt's lists, or whose version no archive that apt knows offers (apt-cache
policy; run apt-get update && apt-get upgrade first); with --no-tests it
only warns.

Status: 0 made; 1 a step failed; 2 the command line, or a Debian package it
needs is missing (the line says how to install it).
"""

WINDOWS = "release-windows"
Context = collections.namedtuple("Context", "clone tests table env commit epoch host_arch started")
Context.__doc__ = "What every step is given: the clone, whether to test, the targets, the environment, the commit."

PresetBuild = collections.namedtuple("PresetBuild", "preset build packages linked members notices_packages")
PresetBuild.__doc__ = ("A preset built: its configured build (toolchain.Build), the packages it made, the files its"
                       " link opened and the archive members it took, and the Debian packages its notices name.")


def say(text):
    print(text, flush=True)


class Used:
    """Every file the release's bytes come from, for the record, and the Debian packages dpkg says each
    came from, looked up once a file."""

    def __init__(self):
        self.paths = set()
        self.owners = {}

    def add(self, paths):
        self.paths.update(paths)

    def programs(self, paths):
        """Counts PATHS, with the shared libraries that the ELF programs among them load."""
        paths = list(paths)
        self.paths.update(paths)
        self.paths.update(toolchain.shared_libraries(paths))

    def packages_of(self, paths):
        """The Debian packages of the files at PATHS, as one sorted list."""
        unknown = set(paths) - self.owners.keys()
        if unknown:
            self.owners.update(toolchain.packages_of(unknown))
        return sorted({package for path in paths for package in self.owners[path]})


def git(clone_dir, env, *args):
    return checked(["git", "-C", clone_dir, *args], env=clone.reading_git(env)).strip()


def commit_of(clone_dir, env):
    """The commit checked out and its time; Failed where the work tree holds changes."""
    try:
        commit = git(clone_dir, env, "rev-parse", "--verify", "HEAD")
    except Failed as failure:
        raise Failed("git cannot name the commit checked out, and a release is made from a commit:\n"
                     + str(failure)) from None
    changes = git(clone_dir, env, "status", "--porcelain")
    if changes:
        raise Failed("a release is made from a commit as it stands; commit, remove or stash these changes "
                     "first:\n" + changes)
    return commit, int(git(clone_dir, env, "log", "-1", "--format=%ct"))


def built_preset(context, preset, dist, used):
    """One preset configured, built, tested (where asked) and packaged into DIST: a PresetBuild. What went
    into its program (every file its link opened, every header its sources included outside the clone,
    the copyright files and licence texts that its notices carry) is counted in USED."""
    say(f"== [{time.monotonic() - context.started:.0f}s] {preset}")
    build_dir = context.clone / f"build-{preset}"
    toolchain.ask_cmake(build_dir)
    configure = ["cmake", "--preset", preset, "--fresh", "-DZEL_LINK_MAP=ON"]
    if not context.tests:
        configure.append("-DBUILD_TESTING=OFF")
    checked(configure, cwd=context.clone, env=context.env, show=True)
    build = toolchain.Build(build_dir)
    # The compilers are known now: what they are made of is looked up before the long build, so a
    # failing lookup fails at once.
    programs = [build.compilers["CXX"], *build.compiler_programs()]
    if "RC" in build.compilers:
        programs.append(build.compilers["RC"])
    programs += [build.cache[name] for name in ("CMAKE_AR", "CMAKE_STRIP", "CMAKE_OBJCOPY", "CMAKE_COMMAND",
                                                "CMAKE_CPACK_COMMAND") if build.cache.get(name)]
    programs = [shutil.which(program) or program for program in programs]
    used.packages_of(programs)
    used.programs(programs)
    used.add([f"{build.cache['CMAKE_ROOT']}/Modules/CPack.cmake"])

    checked(["cmake", "--build", "--preset", preset], cwd=context.clone, env=context.env, show=True)
    if context.tests:
        checked(["ctest", "--preset", preset], cwd=context.clone, env=context.env, show=True)
    packages_dir = build_dir / "packages"
    shutil.rmtree(packages_dir, ignore_errors=True)
    checked(["cpack", "--preset", preset, "-B", packages_dir], cwd=context.clone, env=context.env, show=True)
    made = sorted(path for path in packages_dir.iterdir() if path.is_file())
    if not made:
        raise Failed(f"{preset} made no package")
    for package in made:
        shutil.copyfile(package, dist / package.name)

    link_map = Path(build.cache["ZEL_LINK_MAP_FILE"]) if build.cache.get("ZEL_LINK_MAP_FILE") else None
    if link_map is None or not link_map.is_file():
        raise Failed(f"the build in {build_dir} wrote no linker map of zel (ZEL_LINK_MAP)")
    linked = toolchain.linked_files(link_map, build_dir)
    used.add(linked)
    headers = toolchain.make_prerequisites(sorted(build_dir.glob("CMakeFiles/zel*.dir/*.d")))
    inside = str(context.clone.resolve()) + "/"
    used.add(path for path in headers if path.startswith("/") and not path.startswith(inside))
    notices_packages = []
    for line in (build_dir / "THIRD-PARTY-NOTICES.txt").read_text().splitlines():
        if line.startswith("Debian package ") and line.endswith(": its copyright file"):
            package = line[len("Debian package "):-len(": its copyright file")]
            notices_packages.append(package)
            used.add([f"/usr/share/doc/{package.split(':')[0]}/copyright"])
        elif line.startswith("The licence text "):
            used.add([f"/usr/share/common-licenses/{line[len('The licence text '):]}"])
    return PresetBuild(preset, build, [path.name for path in made], linked, toolchain.archive_members(link_map),
                       notices_packages)


def linux_packages(context, builds, dist, used):
    """The Debian, RPM and pacman packages of each Linux tarball: {name: the preset that made its program}."""
    made_by = {}
    rpm_names = [target.rpm_arch for target in context.table]
    for target in context.table:
        tarballs = sorted((context.clone / f"build-{target.preset}/packages").glob(
            f"zel-*-Linux-{target.machine}.tar.gz"))
        if len(tarballs) != 1:
            raise Failed(f"{target.preset} made no tarball for {target.machine}")
        rows = toolchain.package_fields(used.packages_of(builds[target.preset].linked),
                                        ["source:Package", "source:Version"])
        built_using = ", ".join(sorted({f"{source} (= {version})" for source, version in rows}))
        made = [deb.make_deb(tarballs[0], target.arch, built_using, dist, context.epoch),
                rpm.make_rpm(tarballs[0], target.rpm_arch, dist, context.epoch, rpm_names)]
        if target.pacman_arch:
            made.append(pacman.make_package(tarballs[0], target, dist, context.epoch))
        for package in made:
            made_by[package.name] = target.preset
            say(str(package))
    return made_by


def installer(context, set_names, dist):
    """The Windows installer, made from the Windows zip."""
    zips = sorted((context.clone / f"build-{WINDOWS}/packages").glob("zel-*-win64.zip"))
    if len(zips) != 1:
        raise Failed(f"{WINDOWS} made no zip")
    msi.make_msi(zips[0], dist / set_names.msi, version=set_names.version, commit=context.commit,
                 epoch=context.epoch)
    say(str(dist / set_names.msi))


def source_tarball(clone_dir, commit, version, dist, environ):
    """The commit's tree, as git holds it, whatever the builder's git settings and attributes would do
    to it; gzip adds no name or time.

    git archive heeds the repository's own info/attributes and the user's attributes file (export-ignore
    drops a file), so it reads the clone's objects from a bare repository of its own, in the clean
    environment and with the settings of release/check's scratch clone."""
    objects = git(clone_dir, environ, "rev-parse", "--path-format=absolute", "--git-path", "objects")
    with tempfile.TemporaryDirectory(prefix="zel-source-") as scratch:
        env = clone.build_environment(home=scratch, tmpdir=scratch, environ=environ)
        bare = Path(scratch) / "bare.git"
        checked(["git", "init", "--quiet", "--bare", "--template=", bare], env=env)
        (bare / "objects/info").mkdir(parents=True, exist_ok=True)
        (bare / "objects/info/alternates").write_text(objects + "\n")
        settings = [arg for key, value in clone.SCRATCH_SETTINGS for arg in ("-c", f"{key}={value}")]
        pipeline(["git", "--git-dir", bare, *settings, "-c", "tar.umask=0022", "archive", "--format=tar",
                  f"--prefix=zel-{version}/", commit], ["gzip", "-9n"], dist / f"zel-{version}.tar.gz", env=env)


def program_of(path, made_by, dist):
    """The program a package holds: its path inside, and its SHA-256; None for a file that holds none."""
    name = path.name
    if name.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            inside = next(n for n in archive.namelist() if n.endswith("/" + names.PROGRAM))
            return inside, hashlib.sha256(archive.read(inside)).hexdigest()
    if name.endswith(".tar.gz") and "-Linux-" in name:
        with tarfile.open(path) as archive:
            inside = next(m.name for m in archive.getmembers() if m.name.endswith("/bin/zel"))
            return inside, hashlib.sha256(archive.extractfile(inside).read()).hexdigest()
    preset = made_by.get(name)
    if name.endswith((".deb", ".rpm", ".pkg.tar.zst", ".msi")) and preset is not None:
        packed = next(p for p, made in made_by.items() if made == preset and p.endswith((".tar.gz", ".zip")))
        inside = names.PROGRAM if name.endswith(".msi") else "/usr/bin/zel"
        return inside, program_of(dist / packed, made_by, dist)[1]
    return None


def bill_of_materials(context, builds, made_by, dist, used, version, supplier):
    """The bill of materials' bytes: every file in DIST, each package's program and the Debian packages
    linked into it, with their licences (release/licences), and the compilers."""
    licences = bom.Licences(context.clone / "release/licences")
    files, programs, parts = [], {}, {}
    part_fields = {}
    for path in sorted(dist.iterdir()):
        files.append((path.name, hashlib.sha256(path.read_bytes()).hexdigest()))
        preset = made_by.get(path.name)
        if preset is None:
            continue
        programs[path.name] = program_of(path, made_by, dist)
        if preset not in part_fields:
            rows = toolchain.package_fields(used.packages_of(builds[preset].linked),
                                            ["Package", "Version", "Architecture", "source:Package",
                                             "source:Version"])
            part_fields[preset] = [
                {"name": n, "version": v, "arch": a, "source": s, "source_version": sv,
                 "licence": licences.of(s, builds[preset].members)} for n, v, a, s, sv in rows]
        parts[path.name] = part_fields[preset]
    tools = []
    for preset in builds:
        compiler = shutil.which(builds[preset].build.compilers["CXX"])
        for name, tool_version, arch in toolchain.package_fields(used.packages_of([compiler]),
                                                                 ["Package", "Version", "Architecture"]):
            tools.append({"name": name, "version": tool_version, "arch": arch})
    return bom.write(version=version, time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(context.epoch)),
                     supplier=supplier, distro=debian_release(), files=files, programs=programs, parts=parts,
                     tools=tools)


def installed_build_depends(context, builds, used):
    """Every Debian package whose files went into the bytes, as the record names them: the host's
    architecture left out."""
    # strip-nondeterminism is a perl script: itself, its interpreter, and below the modules it loads
    # to rewrite the zip.
    strip_nondeterminism = shutil.which("strip-nondeterminism")
    scripts = [context.clone / "release/run", strip_nondeterminism, shutil.which("makepkg")]
    interpreters = [toolchain.interpreter(script) for script in scripts]
    tools = [shutil.which(name) for name in ("git", "gzip", "tar", "dpkg-deb", "wixl", "msibuild", "rpmbuild",
                                             "sh", "perl", "makepkg", "bsdtar", "zstd", "bash")]
    used.programs(tools + [path for path in interpreters if path] + [strip_nondeterminism])
    # makepkg is a bash script over libmakepkg's, and its configuration zel's own.
    used.add(str(path) for path in Path("/usr/share/makepkg").rglob("*.sh"))
    # rpmbuild's own configuration, and the Python and perl modules loaded.
    used.add(("/usr/lib/rpm/rpmrc", "/usr/lib/rpm/macros"))
    inside = str(context.clone.resolve()) + "/"
    used.programs(path for path in toolchain.loaded_python_files() if not path.startswith(inside))
    scratch_zip = context.clone / "dist.partial.zip"
    with zipfile.ZipFile(scratch_zip, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("zel/zel.txt", "0")
    try:
        perl = toolchain.zip_normalizer_files(scratch_zip)
    finally:
        scratch_zip.unlink()
    used.programs(perl)
    packages = set(used.packages_of(used.paths))
    for built in builds.values():
        packages.update(built.notices_packages)
    rows = toolchain.package_fields(packages, ["binary:Package", "Version"])
    host = ":" + context.host_arch
    named = {(name[: -len(host)] if name.endswith(host) else name, version) for name, version in rows}
    return tuple(record.Package(name, version) for name, version in sorted(named))


def check_up_to_date(depends, tests):
    """A release records packages that an archive offers, with no update waiting in apt's lists:
    otherwise it links what Debian has since mended, or what no user can install, and users whose
    systems are up to date build other bytes. A full release refuses; with --no-tests (a trial, or
    release/check building here) it warns."""
    what = updates.problems([package.name for package in depends])
    if not what:
        return
    if tests:
        raise Failed(what)
    say("release/run: warning: " + what)


def record_and_sums(context, dist, version, depends):
    """The record of the build and SHA256SUMS, written last, for the files in DIST."""
    files = tuple(record.sums_of(path.name, path.read_bytes()) for path in sorted(dist.iterdir()))
    made = record.Record(
        version=version, git_commit=context.commit,
        architectures=("source", *[target.arch for target in context.table], "win64"),
        build_architecture=context.host_arch, files=files, installed_build_depends=depends,
        source_date_epoch=context.epoch)
    record_name = record.file_name(version)
    record_bytes = record.write(made)
    (dist / record_name).write_bytes(record_bytes)
    lines = [sums.Line(file.sha256, file.name) for file in files] + [sums.line_of(record_name, record_bytes)]
    (dist / names.SUMS).write_bytes(sums.write(lines))


def supplier_from_licence(clone_dir):
    lines = (clone_dir / "LICENSE").read_text().splitlines()
    if not lines or lines[0] != "MIT License":
        raise Failed("LICENSE is no longer the MIT License that the bill of materials names")
    for line in lines:
        if line.startswith("Copyright (c) "):
            return line.split(" ", 3)[3]
    raise Failed("LICENSE has no copyright line to name the supplier by")


def debian_release():
    """This system's Debian release as purls name it: debian-12."""
    with open("/etc/os-release") as release:
        fields = dict(line.rstrip("\n").split("=", 1) for line in release if "=" in line)
    return "%s-%s" % (fields["ID"].strip('"'), fields["VERSION_ID"].strip('"'))


def make(clone_dir, tests):
    """The release set, in CLONE_DIR/dist, whole or not at all."""
    clone_dir = Path(clone_dir)
    table = targets.load(clone_dir / "release/linux-targets")
    needs.check(needs.building(table, tests), [pacman.cannot_build])
    # The builder's environment, less what would point git or the shell elsewhere, as release/check
    # reads a clone; every time in the packages is the commit's, whoever builds it and when.
    env = clone.without_redirections(os.environ)
    commit, epoch = commit_of(clone_dir, env)
    env["SOURCE_DATE_EPOCH"] = str(epoch)
    context = Context(clone_dir, tests, table, env, commit, epoch, checked(["dpkg", "--print-architecture"]).strip(),
                      time.monotonic())
    supplier = supplier_from_licence(clone_dir)
    dist = clone_dir / "dist.partial"
    shutil.rmtree(dist, ignore_errors=True)
    dist.mkdir()
    used = Used()
    try:
        builds = {preset: built_preset(context, preset, dist, used)
                  for preset in [target.preset for target in table] + [WINDOWS]}
        version = builds[table[0].preset].build.cache["CMAKE_PROJECT_VERSION"]
        set_names = names.Names(version, table)
        made_by = {name: preset for preset, built in builds.items() for name in built.packages}
        made_by.update(linux_packages(context, builds, dist, used))
        installer(context, set_names, dist)
        made_by[set_names.msi] = WINDOWS
        source_tarball(clone_dir, commit, version, dist, env)
        (dist / set_names.bom).write_bytes(bill_of_materials(context, builds, made_by, dist, used, version, supplier))
        depends = installed_build_depends(context, builds, used)
        check_up_to_date(depends, tests)
        record_and_sums(context, dist, version, depends)
    except BaseException:
        shutil.rmtree(dist, ignore_errors=True)
        raise
    final = clone_dir / "dist"
    shutil.rmtree(final, ignore_errors=True)
    dist.rename(final)
    say("== dist/")
    for path in sorted(final.iterdir()):
        say(f"{path.stat().st_size:>10} {path.name}")


def main(argv, clone_dir):
    parser = cli.Parser("release/run", USAGE, DESCRIPTION)
    parser.add_argument("--no-tests", dest="tests", action="store_false")

    def body(options):
        try:
            make(clone_dir, options.tests)
        except targets.Malformed as error:
            raise Failed(f"release/linux-targets: {error}") from None
        return 0

    return cli.main(parser, argv, body, failures=((needs.Missing, 2), (Failed, 1)))
