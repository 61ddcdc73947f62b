"""release/run: zel's release set, made in dist/ from the commit checked out.

Each package is built, tested and packaged by its release preset; each Linux
tarball gives a Debian and an RPM package, the Windows zip an installer.
Then come the source (the commit's tree), the bill of materials, the record
of the build and SHA256SUMS. What goes into the record and the bill of
materials is what the build was seen to use (toolchain). Every command's
status is checked: a step that fails stops the release with the command, its
status and its errors, and leaves no dist/. The set is made in dist.partial/
and replaces dist/ only when whole.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

from . import bom, clone, deb, msi, record, rpm, sums, targets, toolchain, updates
from .commands import Failed, pipeline, run

USAGE = """usage: release/run [--no-tests]
  --no-tests  build and package without running the tests (release/check)

A release refuses to record Debian packages that have updates waiting in
apt's lists (apt-cache policy; run apt-get update && apt-get upgrade first);
with --no-tests it only warns."""

WINDOWS = "release-windows"
# The libraries each cross target links, Debian's for its architecture by multiarch.
CROSS_LIBRARIES = ("libc6-dev", "libstdc++-12-dev")


def say(text):
    print(text, flush=True)


class Release:
    def __init__(self, clone_dir, tests):
        self.clone = Path(clone_dir)
        self.tests = tests
        self.targets = targets.load(self.clone / "release/linux-targets")
        self.presets = [target.preset for target in self.targets] + [WINDOWS]
        self.started = time.monotonic()
        # The builder's environment, less what would point git or the shell
        # elsewhere, as release/check reads a clone.
        self.env = clone.without_redirections(os.environ)
        # Every file the release's bytes come from, for the record, and the
        # Debian packages dpkg says each came from, looked up once a file.
        self.used = set()
        self.owners = {}
        self.made_by = {}
        self.builds = {}

    def use(self, paths):
        """Counts PATHS among what the release's bytes come from, with the
        shared libraries that the ELF programs among them load."""
        paths = list(paths)
        self.used.update(paths)
        self.used.update(toolchain.shared_libraries(paths))

    def packages_of(self, paths):
        """The Debian packages of the files at PATHS, as one sorted list."""
        unknown = set(paths) - self.owners.keys()
        if unknown:
            self.owners.update(toolchain.packages_of(unknown))
        return sorted({package for path in paths for package in self.owners[path]})

    def git(self, *args):
        return run(["git", "-C", self.clone, *args], env=clone.reading_git(self.env)).strip()

    # Prerequisites: every command, and each cross target's libraries.
    def check_prerequisites(self):
        needed = {"git": "git", "cmake": "cmake", "cpack": "cmake", "g++": "g++",
                  "x86_64-w64-mingw32-g++-posix": "g++-mingw-w64-x86-64-posix",
                  "strip-nondeterminism": "strip-nondeterminism", "dpkg-query": "dpkg", "dpkg-deb": "dpkg",
                  "gzip": "gzip", "ldd": "libc-bin", "perl": "perl-base", "wixl": "wixl", "msibuild": "msitools",
                  "rpmbuild": "rpm"}
        if self.tests:
            needed["ctest"] = "cmake"
            needed["wine"] = "wine"
        gcc_major = run(["g++", "-dumpversion"]).strip() if shutil.which("g++") else "12"
        missing_libraries = []
        for target in self.targets:
            if target.emulator is None:
                continue
            needed[f"{target.triplet}-g++-{gcc_major}"] = f"g++-{target.triplet}"
            if self.tests:
                needed[target.emulator] = "qemu-user"
        missing = sorted({package for command, package in needed.items() if shutil.which(command) is None})
        if missing:
            raise Failed("missing commands; install them with: apt-get install " + " ".join(missing))
        for target in self.targets:
            if target.emulator is None:
                continue
            for library in CROSS_LIBRARIES:
                # dpkg-query exits 1 for a package it does not know; any
                # other failure is its own, not a missing library.
                argv = ["dpkg-query", "--show", "--showformat=${db:Status-Abbrev}", f"{library}:{target.arch}"]
                status = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                if status.returncode not in (0, 1):
                    raise Failed(f"{' '.join(argv)} exited with status {status.returncode}:\n"
                                 + status.stderr.strip())
                if status.stdout[1:2] != "i":  # the status letter: ii, or hi where it is on hold
                    missing_libraries.append(f"{library}:{target.arch}")
        if missing_libraries:
            raise Failed("missing the cross targets' libraries; add each architecture (dpkg --add-architecture "
                         "ARCH), then apt-get update && apt-get install " + " ".join(missing_libraries))

    def check_commit(self):
        try:
            self.commit = self.git("rev-parse", "--verify", "HEAD")
        except Failed as failure:
            raise Failed("git cannot name the commit checked out, and a release is made from a commit:\n"
                         + str(failure)) from None
        changes = self.git("status", "--porcelain")
        if changes:
            raise Failed("a release is made from a commit as it stands; commit, remove or stash these changes "
                         "first:\n" + changes)
        # Every time in the packages is the commit's, whoever builds it and when.
        self.epoch = int(self.git("log", "-1", "--format=%ct"))
        self.env["SOURCE_DATE_EPOCH"] = str(self.epoch)

    # One preset: configure, observe, build, test, package.
    def build(self, preset, dist):
        say(f"== [{time.monotonic() - self.started:.0f}s] {preset}")
        build_dir = self.clone / f"build-{preset}"
        toolchain.ask_cmake(build_dir)
        configure = ["cmake", "--preset", preset, "--fresh", "-DZEL_LINK_MAP=ON"]
        if not self.tests:
            configure.append("-DBUILD_TESTING=OFF")
        run(configure, cwd=self.clone, env=self.env, show=True)
        build = toolchain.Build(build_dir)
        self.builds[preset] = build
        # The compilers are known now: what they are made of is looked up
        # before the long build, so a failing lookup fails at once.
        programs = [build.compilers["CXX"], *build.compiler_programs()]
        if "RC" in build.compilers:
            programs.append(build.compilers["RC"])
        programs += [build.cache[name] for name in ("CMAKE_AR", "CMAKE_STRIP", "CMAKE_OBJCOPY", "CMAKE_COMMAND",
                                                    "CMAKE_CPACK_COMMAND") if build.cache.get(name)]
        programs = [shutil.which(program) or program for program in programs]
        self.packages_of(programs)
        self.use(programs)
        self.used.add(f"{build.cache['CMAKE_ROOT']}/Modules/CPack.cmake")

        run(["cmake", "--build", "--preset", preset], cwd=self.clone, env=self.env, show=True)
        if self.tests:
            run(["ctest", "--preset", preset], cwd=self.clone, env=self.env, show=True)
        packages = build_dir / "packages"
        shutil.rmtree(packages, ignore_errors=True)
        run(["cpack", "--preset", preset, "-B", packages], cwd=self.clone, env=self.env, show=True)
        made = sorted(path for path in packages.iterdir() if path.is_file())
        if not made:
            raise Failed(f"{preset} made no package")
        for package in made:
            shutil.copyfile(package, dist / package.name)
            self.made_by[package.name] = preset

        # What went into the program: every file its link opened, every
        # header its sources included outside the clone, and the copyright
        # files and licence texts that the notices carry.
        link_map = Path(build.cache["ZEL_LINK_MAP_FILE"]) if build.cache.get("ZEL_LINK_MAP_FILE") else None
        if link_map is None or not link_map.is_file():
            raise Failed(f"the build in {build_dir} wrote no linker map of zel (ZEL_LINK_MAP)")
        build.linked = toolchain.linked_files(link_map, build_dir)
        build.members = toolchain.archive_members(link_map)
        self.used.update(build.linked)
        headers = toolchain.make_prerequisites(sorted(build_dir.glob("CMakeFiles/zel*.dir/*.d")))
        inside = str(self.clone.resolve()) + "/"
        self.used.update(path for path in headers if path.startswith("/") and not path.startswith(inside))
        build.notices_packages = []
        for line in (build_dir / "THIRD-PARTY-NOTICES.txt").read_text().splitlines():
            if line.startswith("Debian package ") and line.endswith(": its copyright file"):
                package = line[len("Debian package "):-len(": its copyright file")]
                build.notices_packages.append(package)
                self.used.add(f"/usr/share/doc/{package.split(':')[0]}/copyright")
            elif line.startswith("The licence text "):
                self.used.add(f"/usr/share/common-licenses/{line[len('The licence text '):]}")

    def built_using(self, preset):
        rows = toolchain.package_fields(self.packages_of(self.builds[preset].linked),
                                        ["source:Package", "source:Version"])
        return ", ".join(sorted({f"{source} (= {version})" for source, version in rows}))

    def packages_of_linux_targets(self, dist):
        rpm_names = [target.rpm_arch for target in self.targets]
        for target in self.targets:
            tarballs = sorted((self.clone / f"build-{target.preset}/packages").glob(f"zel-*-Linux-{target.machine}.tar.gz"))
            if len(tarballs) != 1:
                raise Failed(f"{target.preset} made no tarball for {target.machine}")
            made = deb.make_deb(tarballs[0], target.arch, self.built_using(target.preset), dist, self.epoch)
            self.made_by[made.name] = target.preset
            say(str(made))
            made = rpm.make_rpm(tarballs[0], target.rpm_arch, dist, self.epoch, rpm_names)
            self.made_by[made.name] = target.preset
            say(str(made))

    def installer(self, dist):
        zips = sorted((self.clone / f"build-{WINDOWS}/packages").glob("zel-*-win64.zip"))
        if len(zips) != 1:
            raise Failed(f"{WINDOWS} made no zip")
        name = f"zel-{self.version}-win64.msi"
        msi.make_msi(zips[0], dist / name, version=self.version, commit=self.commit, epoch=self.epoch)
        self.made_by[name] = WINDOWS
        say(str(dist / name))

    def source(self, dist):
        """The commit's tree, as git holds it, whatever the builder's git
        settings and attributes would do to it; gzip adds no name or time.

        git archive heeds the repository's own info/attributes and the
        user's attributes file (export-ignore drops a file), so it reads the
        clone's objects from a bare repository of its own, in the clean
        environment and with the settings of release/check's scratch clone."""
        objects = self.git("rev-parse", "--path-format=absolute", "--git-path", "objects")
        with tempfile.TemporaryDirectory(prefix="zel-source-") as scratch:
            env = clone.build_environment(home=scratch, tmpdir=scratch, environ=self.env)
            bare = Path(scratch) / "bare.git"
            run(["git", "init", "--quiet", "--bare", "--template=", bare], env=env)
            (bare / "objects/info").mkdir(parents=True, exist_ok=True)
            (bare / "objects/info/alternates").write_text(objects + "\n")
            settings = [arg for key, value in clone.SCRATCH_SETTINGS for arg in ("-c", f"{key}={value}")]
            pipeline(["git", "--git-dir", bare, *settings, "-c", "tar.umask=0022", "archive", "--format=tar",
                      f"--prefix=zel-{self.version}/", self.commit], ["gzip", "-9n"],
                     dist / f"zel-{self.version}.tar.gz", env=env)

    def program_of(self, path):
        """The program a package holds: its path inside, and its SHA-256."""
        name = path.name
        if name.endswith(".zip"):
            with zipfile.ZipFile(path) as archive:
                inside = next(n for n in archive.namelist() if n.endswith("/zel.exe"))
                return inside, hashlib.sha256(archive.read(inside)).hexdigest()
        if name.endswith(".tar.gz") and "-Linux-" in name:
            with tarfile.open(path) as archive:
                inside = next(m.name for m in archive.getmembers() if m.name.endswith("/bin/zel"))
                return inside, hashlib.sha256(archive.extractfile(inside).read()).hexdigest()
        if name.endswith((".deb", ".rpm")):
            preset = self.made_by[name]
            tarball = next(p for p, made in self.made_by.items() if made == preset and p.endswith(".tar.gz"))
            return "/usr/bin/zel", self.program_of(path.parent / tarball)[1]
        if name.endswith(".msi"):
            zip_name = next(p for p, made in self.made_by.items() if made == WINDOWS and p.endswith(".zip"))
            return "zel.exe", self.program_of(path.parent / zip_name)[1]
        return None

    def bill_of_materials(self, dist, licences, distro):
        files, programs, parts = [], {}, {}
        part_fields = {}
        for path in sorted(dist.iterdir()):
            files.append((path.name, hashlib.sha256(path.read_bytes()).hexdigest()))
            preset = self.made_by.get(path.name)
            if preset is None:
                continue
            programs[path.name] = self.program_of(path)
            if preset not in part_fields:
                rows = toolchain.package_fields(self.packages_of(self.builds[preset].linked),
                                                ["Package", "Version", "Architecture", "source:Package",
                                                 "source:Version"])
                part_fields[preset] = [
                    {"name": n, "version": v, "arch": a, "source": s, "source_version": sv,
                     "licence": licences.of(s, self.builds[preset].members)} for n, v, a, s, sv in rows]
            parts[path.name] = part_fields[preset]
        tools = []
        for preset in self.presets:
            compiler = shutil.which(self.builds[preset].compilers["CXX"])
            for name, version, arch in toolchain.package_fields(self.packages_of([compiler]),
                                                                ["Package", "Version", "Architecture"]):
                tools.append({"name": name, "version": version, "arch": arch})
        return bom.write(version=self.version, time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.epoch)),
                         supplier=self.supplier, distro=distro, files=files, programs=programs, parts=parts,
                         tools=tools)

    def installed_build_depends(self):
        """Every Debian package whose files went into the bytes, as the
        record names them: the host's architecture left out."""
        # strip-nondeterminism is a perl script: itself, its interpreter, and
        # below the modules it loads to rewrite the zip.
        strip_nondeterminism = shutil.which("strip-nondeterminism")
        scripts = [self.clone / "release/run", strip_nondeterminism]
        interpreters = [toolchain.interpreter(script) for script in scripts]
        tools = [shutil.which(name) for name in ("git", "gzip", "tar", "dpkg-deb", "wixl", "msibuild", "rpmbuild",
                                                 "sh", "perl")]
        self.use(tools + [path for path in interpreters if path] + [strip_nondeterminism])
        # rpmbuild's own configuration, and the Python and perl modules loaded.
        self.used.update(("/usr/lib/rpm/rpmrc", "/usr/lib/rpm/macros"))
        inside = str(self.clone.resolve()) + "/"
        self.use(path for path in toolchain.loaded_python_files() if not path.startswith(inside))
        scratch_zip = self.clone / "dist.partial.zip"
        with zipfile.ZipFile(scratch_zip, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("zel/zel.txt", "0")
        try:
            perl = toolchain.zip_normalizer_files(scratch_zip)
        finally:
            scratch_zip.unlink()
        self.use(perl)
        packages = set(self.packages_of(self.used))
        for build in self.builds.values():
            packages.update(build.notices_packages)
        rows = toolchain.package_fields(packages, ["binary:Package", "Version"])
        host = ":" + self.host_arch
        named = {(name[: -len(host)] if name.endswith(host) else name, version) for name, version in rows}
        return tuple(record.Package(name, version) for name, version in sorted(named))

    def check_up_to_date(self, depends):
        """A release records packages with no update waiting in apt's lists: otherwise it links what
        Debian has since mended, and users whose systems are up to date build other bytes. A full
        release refuses; with --no-tests (a trial, or release/check building here) it warns."""
        waiting = updates.pending([package.name for package in depends])
        if not waiting:
            return
        lines = [f"{name}: {installed} installed, {candidate} waiting" for name, installed, candidate in waiting]
        what = (f"{len(waiting)} of the Debian packages the release records have updates waiting in apt's lists:\n"
                + "\n".join(lines) + "\nupdate them first: apt-get update && apt-get upgrade")
        if self.tests:
            raise Failed(what)
        say("release/run: warning: " + what)

    def make(self):
        self.check_prerequisites()
        self.check_commit()
        self.host_arch = run(["dpkg", "--print-architecture"]).strip()
        self.supplier = self.supplier_from_licence()
        dist = self.clone / "dist.partial"
        shutil.rmtree(dist, ignore_errors=True)
        dist.mkdir()
        try:
            for preset in self.presets:
                self.build(preset, dist)
            self.version = self.builds[self.presets[0]].cache["CMAKE_PROJECT_VERSION"]
            self.packages_of_linux_targets(dist)
            self.installer(dist)
            self.source(dist)
            licences = bom.Licences(self.clone / "release/licences")
            (dist / f"zel-{self.version}.cdx.json").write_bytes(self.bill_of_materials(dist, licences, debian_release()))
            depends = self.installed_build_depends()
            self.check_up_to_date(depends)
            files = tuple(record.sums_of(path.name, path.read_bytes()) for path in sorted(dist.iterdir()))
            made = record.Record(
                version=self.version, git_commit=self.commit,
                architectures=("source", *[target.arch for target in self.targets], "win64"),
                build_architecture=self.host_arch, files=files, installed_build_depends=depends,
                source_date_epoch=self.epoch)
            record_name = record.file_name(self.version)
            record_bytes = record.write(made)
            (dist / record_name).write_bytes(record_bytes)
            lines = [sums.Line(file.sha256, file.name) for file in files] + [sums.line_of(record_name, record_bytes)]
            (dist / "SHA256SUMS").write_bytes(sums.write(lines))
        except BaseException:
            shutil.rmtree(dist, ignore_errors=True)
            raise
        final = self.clone / "dist"
        shutil.rmtree(final, ignore_errors=True)
        dist.rename(final)
        say("== dist/")
        for path in sorted(final.iterdir()):
            say(f"{path.stat().st_size:>10} {path.name}")

    def supplier_from_licence(self):
        lines = (self.clone / "LICENSE").read_text().splitlines()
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


def main(argv, clone_dir):
    if argv in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    if argv not in ([], ["--no-tests"]):
        print("release/run: " + USAGE, file=sys.stderr)
        return 2
    try:
        Release(clone_dir, tests=argv != ["--no-tests"]).make()
    except Failed as failure:
        print(f"release/run: {failure}", file=sys.stderr)
        return 1
    except targets.Malformed as error:
        print(f"release/run: release/linux-targets: {error}", file=sys.stderr)
        return 1
    return 0
