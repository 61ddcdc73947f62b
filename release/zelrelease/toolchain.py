"""What goes into a release's bytes, as the build itself shows it.

Nothing here is a list of names to look for: the compilers and tools come
from CMake's file API, the files each link opened from the linker's map,
the headers from the compiler's dependency files, the shared libraries of
each tool from the dynamic loader (ldd), the interpreter of each script from
its first line, and the Python modules from what release/run loaded. Each is
then mapped to the Debian package that installed it (packages_of).
"""

import json
import os
import re
import shutil
import sys
from pathlib import Path

from .runner import Failed, checked, run

# The replies release/run asks CMake's file API for, by kind and version.
_QUERY = {"requests": [{"kind": "toolchains", "version": 1}, {"kind": "cache", "version": 2}]}
_CLIENT = "client-zel-release"


def ask_cmake(build_dir):
    """Asks CMake, before it configures build_dir, to describe its toolchain and cache there."""
    query = Path(build_dir) / ".cmake/api/v1/query" / _CLIENT / "query.json"
    query.parent.mkdir(parents=True, exist_ok=True)
    query.write_text(json.dumps(_QUERY))


class Build:
    """A configured build, as CMake's file API describes it."""

    def __init__(self, build_dir):
        self.dir = Path(build_dir)
        reply = self.dir / ".cmake/api/v1/reply"
        indexes = sorted(reply.glob("index-*.json"))
        if not indexes:
            raise Failed(f"CMake wrote no file API reply in {reply}: was {self.dir} configured?")
        responses = json.loads(indexes[-1].read_text())["reply"][_CLIENT]["query.json"]["responses"]
        by_kind = {response["kind"]: json.loads((reply / response["jsonFile"]).read_text())
                   for response in responses if "jsonFile" in response}
        if set(by_kind) != {"toolchains", "cache"}:
            raise Failed(f"CMake's file API in {self.dir} did not describe the toolchain and the cache")
        self.compilers = {toolchain["language"]: toolchain["compiler"]["path"]
                          for toolchain in by_kind["toolchains"]["toolchains"] if "path" in toolchain["compiler"]}
        self.cache = {entry["name"]: entry["value"] for entry in by_kind["cache"]["entries"]}

    def compiler_flags(self):
        """The flags that point the C++ compiler at what it links, as the build gave them."""
        return (self.cache.get("CMAKE_CXX_FLAGS", "").split() + self.cache.get("CMAKE_EXE_LINKER_FLAGS", "").split())

    def compiler_programs(self):
        """The C++ compiler's own programs: its compiler proper, assembler and linker."""
        cxx = self.compilers["CXX"]
        found = []
        for name in ("cc1plus", "as", "collect2", "ld"):
            named = checked([cxx, *self.compiler_flags(), f"-print-prog-name={name}"]).strip()
            path = named if os.path.isabs(named) else shutil.which(named)
            if not path:
                raise Failed(f"{cxx} names {named} as its {name}, which is not on PATH")
            found.append(path)
        return found


def linked_files(map_file, build_dir):
    """The files that the link written to map_file opened, outside build_dir:
    every object and archive the linker loaded, as its map lists them."""
    build_dir = os.path.realpath(build_dir)
    files = []
    for line in Path(map_file).read_text(errors="replace").splitlines():
        if line.startswith("LOAD "):
            path = os.path.normpath(os.path.join(build_dir, line[5:].strip()))
            if not (path + "/").startswith(build_dir + "/"):
                files.append(path)
    if not files:
        raise Failed(f"the linker's map {map_file} lists no file that the link loaded")
    return files


def archive_members(map_file):
    """The archive members that the link took, as archive(member) strings."""
    text = Path(map_file).read_text(errors="replace")
    section = text.split("Archive member included to satisfy reference by file (symbol)", 1)
    if len(section) < 2:
        return []
    members = []
    for line in section[1].splitlines()[1:]:
        if not line.strip():
            continue
        if not line.startswith(" "):
            # archive(member), then on the same line or the next, what needed it.
            first = line.split()[0]
            if not re.fullmatch(r"\S+\(\S+\)", first):
                break
            members.append(os.path.normpath(first))
    return members


def make_prerequisites(dependency_files):
    """The paths in make dependency files: the compiler writes a space in a
    path as "\\ ", and continues a line with a backslash at its end."""
    paths = []
    for file in dependency_files:
        text = Path(file).read_text().replace("\\\n", " ")
        for word in re.split(r"(?<!\\)\s+", text):
            word = re.sub(r"\\(.)", r"\1", word)
            if word and not word.endswith(":"):
                paths.append(word)
    return paths


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def shared_libraries(programs):
    """The shared libraries that the dynamic loader gives each ELF program."""
    found = []
    for program in programs:
        if not is_elf(program):
            continue
        listed = checked(["ldd", program], env=dict(os.environ, LC_ALL="C"))
        for line in listed.splitlines():
            match = re.search(r"(?:=> )?(/\S+) \(0x", line)
            if match:
                found.append(match.group(1))
    return found


def interpreter(script):
    """The program that runs a script, from its first line (#!)."""
    with open(script, "rb") as file:
        first = file.readline().decode(errors="replace")
    if not first.startswith("#!"):
        return None
    words = first[2:].split()
    if not words:
        raise Failed(f"{script} starts with #! and names no program")
    if os.path.basename(words[0]) == "env" and len(words) > 1:
        path = shutil.which(words[1])
        if not path:
            raise Failed(f"{script} runs {words[1]}, which is not on PATH")
        return path
    return words[0]


def loaded_python_files():
    """Every file of the modules this process has loaded, release/run's own and
    those it imports (msi.py, rpm.py), and the interpreter itself."""
    files = {os.path.realpath(sys.executable)}
    for module in list(sys.modules.values()):
        path = getattr(module, "__file__", None)
        if path and os.path.isabs(path) and os.path.exists(path):
            files.add(os.path.realpath(path))
    return sorted(files)


def zip_normalizer_files(scratch_zip):
    """The files that strip-nondeterminism's perl loads to normalise a zip,
    observed by normalising scratch_zip: its modules, and their compiled parts."""
    program = ("File::StripNondeterminism::init();"
               "my $normalize = File::StripNondeterminism::get_normalizer_for_file($ARGV[0])"
               " or die qq(no normalizer for a zip\\n);"
               "$normalize->($ARGV[0]);"
               'print "$_\\n" for sort(values %INC), @DynaLoader::dl_shared_objects')
    loaded = checked(["perl", "-MFile::StripNondeterminism", "-e", program, scratch_zip])
    return [line for line in loaded.splitlines() if line.startswith("/")]


def packages_of(paths):
    """The Debian packages that installed the files at paths, as dpkg names
    them: {path: [package, ...]}. A file is looked up by the path it was
    named by and by its real path, and where dpkg knows neither, by the path
    from before /usr was merged. Every path must have a package."""
    paths = sorted(set(paths))
    if not paths:
        raise Failed("no file to look up: the build showed nothing that went into the release")
    candidates = {path: {path, os.path.realpath(path)} for path in paths}
    owners = _search(sorted(set().union(*candidates.values())))
    unmerged = set()
    for names in candidates.values():
        if not names & owners.keys():
            stripped = {name[len("/usr"):] for name in names if name.startswith("/usr/")}
            names |= stripped
            unmerged |= stripped
    if unmerged:
        owners.update(_search(sorted(unmerged)))
    found, missing = {}, []
    for path, names in candidates.items():
        packages = sorted(set().union(*(owners.get(name, ()) for name in names)))
        if packages:
            found[path] = packages
        else:
            missing.append(path)
    if missing:
        raise Failed("no Debian package has these files, which go into the release:\n" + "\n".join(missing))
    return found


def _search(paths):
    """dpkg-query --search for each path: {path: {package, ...}}. dpkg-query
    exits 1 where some path is no package's, and says which; any other
    failure, or any other complaint, is the step's."""
    done = run(["dpkg-query", "--search", "--", *paths], env=dict(os.environ, LC_ALL="C"))
    complaints = [line for line in done.errors.decode(errors="replace").splitlines()
                  if not line.startswith("dpkg-query: no path found matching pattern ")]
    if done.status not in (0, 1) or complaints or done.truncated:
        raise Failed(f"dpkg-query --search exited with status {done.status}"
                     + (":\n" + "\n".join(complaints[-10:]) if complaints else ""))
    owners = {}
    for line in done.output.decode(errors="replace").splitlines():
        if line.startswith(("diversion by ", "local diversion ")):
            continue
        packages, _, path = line.partition(": ")
        if path in paths:
            owners.setdefault(path, set()).update(name.strip() for name in packages.split(","))
    return owners


def package_fields(packages, fields):
    """dpkg-query's FIELDS (a list of its ${...} names) of each package, one
    tuple a package, sorted; a package named with and without its
    architecture is one. Every package named must be installed."""
    packages = sorted(set(packages))
    if not packages:
        raise Failed("no Debian package to describe: the build showed none")
    form = "\t".join("${%s}" % field for field in ["Package", "Architecture", *fields]) + "\n"
    listed = checked(["dpkg-query", "--show", f"--showformat={form}", "--", *packages])
    rows = [line.split("\t") for line in listed.splitlines()]
    if any(len(row) != len(fields) + 2 or not all(row) for row in rows):
        raise Failed("dpkg-query described a package with a field missing: " + listed)
    described = {(name, arch) for name, arch, *_ in rows}
    missing = [package for package in packages
               if not any(name == package.split(":")[0] and (":" not in package or arch == package.split(":")[1])
                          for name, arch in described)]
    if missing:
        raise Failed("dpkg-query did not describe these packages: " + " ".join(missing))
    return sorted({tuple(row[2:]) for row in rows})
