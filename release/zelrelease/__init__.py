"""zel's release tooling: release/run and release/check.

Each module is one thing of the release: the table of Linux targets
(targets), the record of the build (record), SHA256SUMS (sums), the plain
names of the release's files (names), and how any text from outside reaches
the terminal (terminal); release/run writes with them what release/check
reads with them. release/run is make, over what the build was seen to use
(toolchain), the Debian package (deb), the Windows installer (msi), the
bill of materials (bom) and the commands it starts (commands). The rest
serves release/check: the folder it is given (download), the user's clone
and the commit chosen (clone), the user's cache (cache), the processes it
starts (processes) and the check itself (check). Debian 12's Python 3, the
standard library only.
"""
