#!/usr/bin/python3
"""Tests of the Windows installer's maker (release/msi.py, which runs
zelrelease/msi.py) on a small zip of its own: the package's tables and
codes, the same bytes from every builder, and each way it must refuse.
Needs wixl and msitools (msiinfo). Run: tests/msi_test.py"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MAKER = ROOT / "release" / "msi.py"
sys.path.insert(0, str(MAKER.parent))
from zelrelease import msi  # noqa: E402
from zelrelease.runner import Failed  # noqa: E402

COMMIT = "0123456789abcdef0123456789abcdef01234567"
OTHER_COMMIT = "fedcba9876543210fedcba9876543210fedcba98"
EPOCH = 1700000000  # Tue Nov 14 22:13:20 2023 UTC
FILES = {
    "zel.exe": b"MZ not really a program\0" * 40,
    "README.txt": b"zel for 64-bit Windows\r\n",
    "LICENSE.txt": b"MIT License\r\n",
    "THIRD-PARTY-NOTICES.txt": b"notices\r\n",
}


def write_zip(path, files, top="zel-1.0-win64"):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files.items():
            archive.writestr(f"{top}/{name}" if top else name, data)


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def msiinfo(*args):
    return subprocess.run(["msiinfo", *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=True).stdout


def table(package, name):
    """A table's rows, as msiinfo exports them, without its three header lines."""
    return [line.split("\t") for line in msiinfo("export", package, name).splitlines()[3:]]


class Maker(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="zel-msi-test."))
        self.addCleanup(shutil.rmtree, self.work)
        self.zip = self.work / "zel-1.0-win64.zip"
        write_zip(self.zip, FILES)

    def make(self, output, *, version="1.0", commit=COMMIT, zip_path=None, env=None, cwd=None):
        """Runs the maker as release/run does: its status and standard error."""
        done = subprocess.run([sys.executable, str(MAKER), str(zip_path or self.zip), str(output),
                               "--version", version, "--commit", commit, "--epoch", str(EPOCH)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env, cwd=cwd, check=False)
        return done.returncode, done.stderr

    def made(self, name="zel.msi", **kwargs):
        output = self.work / name
        status, said = self.make(output, **kwargs)
        self.assertEqual((status, said), (0, ""))
        return output


class Package(Maker):
    def test_tables_say_what_is_installed_where(self):
        package = self.made()
        properties = dict(row[:2] for row in table(package, "Property"))
        self.assertEqual(properties["ProductName"], "zel")
        self.assertEqual(properties["ProductVersion"], "1.0")
        self.assertEqual(properties["Manufacturer"], "the zel authors")
        self.assertEqual(properties["ALLUSERS"], "1")
        self.assertEqual(properties["UpgradeCode"], "{026B0F03-41FA-4671-9E7E-9010E69E173B}")
        self.assertEqual(properties["ProductCode"], msi.guid("product", "1.0", COMMIT, sha256(self.zip)))
        self.assertEqual(table(package, "Directory"),
                         [["INSTALLDIR", "ProgramFiles64Folder", "zel"],
                          ["ProgramFiles64Folder", "TARGETDIR", "."], ["TARGETDIR", "", "SourceDir"]])
        names = {row[2].split("|")[-1]: row[2] for row in table(package, "File")}
        self.assertEqual(names["THIRD-PARTY-NOTICES.txt"], "THIRD-~1.TXT|THIRD-PARTY-NOTICES.txt")
        for name in names.values():
            with self.subTest(name=name):
                # The short name, or the name itself where short: 8.3.
                self.assertRegex(name.split("|")[0], r"\A[^\\/:*?\"<>|+,;=\[\] .]{1,8}(\.[^\\/:*?\"<>|+,;=\[\] .]{1,3})?\Z")
        files = {row[2].split("|")[-1]: int(row[3]) for row in table(package, "File")}
        self.assertEqual(files, {name: len(data) for name, data in FILES.items()})
        # 64-bit components, each file its own, and the folder remembered
        # in the registry (its key path) for an upgrade to read back.
        components = {row[0]: row[2:] for row in table(package, "Component")}
        self.assertEqual(components.pop("remembered_dir")[:2], ["INSTALLDIR", "260"])
        self.assertEqual({row[0] for row in components.values()}, {"INSTALLDIR"})
        self.assertEqual({row[1] for row in components.values()}, {"256"})
        self.assertEqual([row[1:] for row in table(package, "Registry")],
                         [["2", "Software\\zel", "InstallDir", "[INSTALLDIR]", "remembered_dir"]])
        self.assertEqual(table(package, "AppSearch"), [["ZEL_REMEMBERED_DIR", "RememberedDir"]])
        # HKLM, the 64-bit view, the raw value.
        self.assertEqual(table(package, "RegLocator"), [["RememberedDir", "2", "Software\\zel", "InstallDir", "18"]])
        self.assertEqual(table(package, "Environment"), [["PATH", "=-*PATH", "[~];[INSTALLDIR]", "zel_exe"]])
        sequence = dict((row[0], int(row[2])) for row in table(package, "InstallExecuteSequence"))
        self.assertLess(sequence["RemoveEnvironmentStrings"], sequence["RemoveFiles"])
        self.assertLess(sequence["InstallFiles"], sequence["WriteEnvironmentStrings"])
        self.assertLess(sequence["WriteEnvironmentStrings"], sequence["InstallFinalize"])
        self.assertLess(sequence["FindRelatedProducts"], sequence["LaunchConditions"])
        # The older zel is removed first thing in the install's transaction,
        # so that a failure later rolls back to it.
        after_initialize = sorted((number, action) for action, number in sequence.items()
                                  if number > sequence["InstallInitialize"])
        self.assertEqual(after_initialize[0][1], "RemoveExistingProducts")
        # Programs and Features' InstallLocation: INSTALLDIR, once resolved.
        actions = {row[0]: row[1:4] for row in table(package, "CustomAction")}
        kind, target, value = actions["SetInstallLocation"]
        self.assertEqual((int(kind) & 0x3F, target, value), (51, "ARPINSTALLLOCATION", "[INSTALLDIR]"))
        self.assertLess(sequence["CostFinalize"], sequence["SetInstallLocation"])
        self.assertLess(sequence["SetInstallLocation"], sequence["InstallInitialize"])
        # The folder remembered, where none is given, in both sequences.
        self.assertEqual(actions["UseRememberedDir"][1:], ["INSTALLDIR", "[ZEL_REMEMBERED_DIR]"])
        self.assertEqual(int(actions["UseRememberedDir"][0]) & 0x3F, 51)
        for name in ("InstallExecuteSequence", "InstallUISequence"):
            with self.subTest(sequence=name):
                rows = {row[0]: (row[1], int(row[2])) for row in table(package, name)}
                condition, number = rows["UseRememberedDir"]
                self.assertEqual(condition, "ZEL_REMEMBERED_DIR AND NOT INSTALLDIR")
                self.assertLess(rows["AppSearch"][1], number)
                self.assertLess(number, rows["CostFinalize"][1])
        self.assertEqual(table(package, "Upgrade"),
                         [["{026B0F03-41FA-4671-9E7E-9010E69E173B}", "", "1.0", "", "513", "", "WIX_UPGRADE_DETECTED"],
                          ["{026B0F03-41FA-4671-9E7E-9010E69E173B}", "1.0", "", "", "2", "", "WIX_DOWNGRADE_DETECTED"]])
        (condition,) = table(package, "LaunchCondition")
        self.assertEqual(condition[0], "NOT WIX_DOWNGRADE_DETECTED")
        self.assertIn("A newer zel is installed.", condition[1])
        extracted = self.work / "extracted"
        subprocess.run(["msiextract", "--directory", str(extracted), str(package)],
                       stdout=subprocess.DEVNULL, check=True)
        (folder,) = [path for path in extracted.rglob("zel") if path.is_dir()]
        self.assertEqual({path.name: path.read_bytes() for path in folder.iterdir()}, FILES)

    def test_summary_holds_the_epoch_and_the_derived_package_code(self):
        summary = msiinfo("suminfo", self.made())
        self.assertIn("Template: x64;1033\n", summary)
        self.assertIn("Author: the zel authors\n", summary)
        self.assertIn(f"Revision number (UUID): {msi.guid('package', '1.0', COMMIT, sha256(self.zip))}\n", summary)
        self.assertRegex(summary, r"Created: Tue Nov 14 \d\d:\d\d:20 2023\n")
        self.assertRegex(summary, r"Last saved: Tue Nov 14 \d\d:\d\d:20 2023\n")

    def test_same_bytes_from_another_builder_at_another_time(self):
        first = self.made("first.msi", env=dict(os.environ, TZ="UTC"), cwd=self.work)
        elsewhere = self.work / "elsewhere with a space"
        elsewhere.mkdir()
        shutil.copyfile(self.zip, elsewhere / self.zip.name)
        time.sleep(1.1)  # the summary's times are in seconds
        umask = os.umask(0o077)
        try:
            status, said = self.make(elsewhere / "second.msi", zip_path=elsewhere / self.zip.name,
                                     env=dict(os.environ, TZ="XYZ-13:45", LC_ALL="C"), cwd=elsewhere)
        finally:
            os.umask(umask)
        self.assertEqual((status, said), (0, ""))
        self.assertEqual(first.read_bytes(), (elsewhere / "second.msi").read_bytes())
        self.assertEqual(os.stat(elsewhere / "second.msi").st_mode & 0o777, 0o644)

    def test_codes_follow_the_version_the_commit_and_the_zip(self):
        # Windows Installer takes two packages of one package code for one
        # package: a zip that differs in one document must change both codes.
        changed_zip = self.work / "changed" / self.zip.name
        changed_zip.parent.mkdir()
        write_zip(changed_zip, {**FILES, "README.txt": FILES["README.txt"] + b"one more line\r\n"})
        cases = {"release": {}, "another commit": {"commit": OTHER_COMMIT}, "another version": {"version": "0.9"},
                 "another zip": {"zip_path": changed_zip}}
        packages = {case: self.made(f"{index}.msi", **kwargs) for index, (case, kwargs) in enumerate(cases.items())}
        products = {case: dict(row[:2] for row in table(path, "Property"))["ProductCode"]
                    for case, path in packages.items()}
        revisions = {case: re.search(r"Revision number \(UUID\): (\S+)", msiinfo("suminfo", path)).group(1)
                     for case, path in packages.items()}
        for codes in (products, revisions):
            self.assertEqual(len(set(codes.values())), len(cases), codes)
        self.assertEqual(len(set(products.values()) | set(revisions.values())), 2 * len(cases))
        upgrade_codes = {dict(row[:2] for row in table(path, "Property"))["UpgradeCode"]
                         for path in packages.values()}
        self.assertEqual(upgrade_codes, {"{026B0F03-41FA-4671-9E7E-9010E69E173B}"})


class Refusals(Maker):
    """Each refusal: status 1, one line naming the fault, no package left."""

    def expect_refused(self, reason, **kwargs):
        output = self.work / "out" / "zel.msi"
        output.parent.mkdir(exist_ok=True)
        status, said = self.make(output, **kwargs)
        self.assertEqual(status, 1, said)
        self.assertRegex(said, r"\Arelease/msi\.py: [^\n]*\n\Z")
        self.assertIn(reason, said)
        self.assertEqual(list(output.parent.iterdir()), [])

    def test_versions_windows_installer_cannot_compare(self):
        for version in ("1", "1.0.0.0", "256.0", "1.256", "1.0.65536", "01.0", "v1.0", "1.0-rc1", ""):
            with self.subTest(version=version):
                self.expect_refused("Windows Installer", version=version)

    def test_highest_versions_it_compares(self):
        self.made(version="255.255.65535")

    def test_a_commit_that_is_not_a_full_name(self):
        for commit in ("HEAD", COMMIT[:12], COMMIT.upper(), COMMIT + "0"):
            with self.subTest(commit=commit):
                self.expect_refused("is not a full git commit name", commit=commit)

    def test_zips_that_are_not_the_release_zip(self):
        cases = {
            "a file missing": ({k: v for k, v in FILES.items() if k != "LICENSE.txt"}, "zel-1.0-win64"),
            "a file too many": ({**FILES, "zel.txt": b"0"}, "zel-1.0-win64"),
            "the whole README instead": ({**{k: v for k, v in FILES.items() if k != "README.txt"},
                                          "README.md": b"# zel\n"}, "zel-1.0-win64"),
            "no top folder": (FILES, ""),
        }
        for case, (files, top) in cases.items():
            with self.subTest(case=case):
                zip_path = self.work / f"{case}.zip"
                write_zip(zip_path, files, top)
                self.expect_refused("does not hold the release's files", zip_path=zip_path)

    def test_two_top_folders(self):
        zip_path = self.work / "two.zip"
        with zipfile.ZipFile(zip_path, "w") as archive:
            for index, (name, data) in enumerate(FILES.items()):
                archive.writestr(f"zel-{index % 2}/{name}", data)
        self.expect_refused("does not hold the release's files", zip_path=zip_path)

    def test_a_zip_that_cannot_be_read(self):
        damaged = self.work / "damaged.zip"
        damaged.write_bytes(self.zip.read_bytes()[:200])
        self.expect_refused("cannot read", zip_path=damaged)
        self.expect_refused("cannot read", zip_path=self.work / "no such.zip")

    def test_no_wixl(self):
        bare = self.work / "bin"
        bare.mkdir()
        self.expect_refused("cannot run wixl", env=dict(os.environ, PATH=str(bare)))

    def test_an_output_that_is_a_folder(self):
        (self.work / "zel.msi").mkdir()
        status, said = self.make(self.work / "zel.msi")
        self.assertEqual(status, 1)
        self.assertRegex(said, r"\Arelease/msi\.py: cannot write [^\n]*/zel\.msi: Is a directory\n\Z")
        self.assertEqual(sorted(path.name for path in self.work.iterdir()), ["zel-1.0-win64.zip", "zel.msi"])
        self.assertEqual(list((self.work / "zel.msi").iterdir()), [])

    def test_an_output_folder_that_does_not_exist(self):
        status, said = self.make(self.work / "no such folder" / "zel.msi")
        self.assertEqual(status, 1)
        self.assertRegex(said, r"\Arelease/msi\.py: cannot write [^\n]*/no such folder/zel\.msi: "
                               r"No such file or directory\n\Z")
        self.assertFalse((self.work / "no such folder").exists())


class WixlWarning(Maker):
    def test_a_warning_is_a_failure(self):
        # wixl goes on without what it does not know, after a warning: the
        # maker must stop there rather than ship a package without it.
        description = self.work / "bad.wxs"
        description.write_text(msi.wxs("1.0", msi.guid("product"), msi.guid("package"), {
            name: name for _, name, _ in msi.FILES}).replace('<Media Id="1"', '<Media Nonsense="1" Id="1"'))
        for name, data in FILES.items():
            (self.work / name).write_bytes(data)
        with self.assertRaisesRegex(Failed, r"(?s)\Awixl .* exited with status .*no property named 'Nonsense'"):
            msi.wixl(str(description), str(self.work / "bad.msi"), self.work)
        self.assertFalse((self.work / "bad.msi").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
