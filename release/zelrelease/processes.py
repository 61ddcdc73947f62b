"""The programs that release/check starts, and their end.

Each runs in a process group of its own, in the check's session, with
standard input from /dev/null, in an environment it is given (the caller's
is never passed on whole), and with the PATH of Debian's own programs. Each
is asked to die with the check (PR_SET_PDEATHSIG), and stop_all(), which the
check calls on its way out, whatever the reason, ends every group still
running: first with SIGTERM, then with SIGKILL. A time limit ends a
program's group the same way. The check is also its descendants' subreaper
(PR_SET_CHILD_SUBREAPER): a program that outlives its parent (a process
substitution of release/run's bash, say) becomes the check's child, not
init's, and is ended and reaped when the check ends.

A program given the download's bytes (diffoscope) is bounded in what it may
write, as a small file can unpack to terabytes: each file it writes stops
at a size (RLIMIT_FSIZE, which its children inherit), and the folder it
writes in is watched while it runs: past a budget of bytes or of entries,
its group is ended the same way.
"""

import ctypes
import os
import resource
import signal
import subprocess
import time

# The programs of the Debian packages installed here, and nothing else.
PATH = "/usr/bin:/bin"

_running = set()

try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):  # not Linux
    _prctl = None


def _die_with_parent():
    if _prctl is not None:
        _prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def become_subreaper():
    """Makes the descendants that lose their parent the check's children."""
    if _prctl is not None:
        _prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


class Result:
    """How a program ended: status (None where its time ran out, or where it wrote past its budget:
    then over_budget says how), output and errors (bytes)."""

    def __init__(self, status, output, errors, over_budget=None):
        self.status = status
        self.output = output
        self.errors = errors
        self.over_budget = over_budget

    @property
    def timed_out(self):
        return self.status is None and self.over_budget is None


class Budget:
    """What a program may write: each file at most FILE_BYTES; in the folder WHERE, which it writes
    in, at most FOLDER_BYTES (of blocks taken) beyond the PRESENT bytes there before it starts, and
    ENTRIES in all."""

    POLL = 0.05  # seconds between two looks at the folder

    def __init__(self, where, file_bytes, folder_bytes, entries, present=0):
        self.where = where
        self.file_bytes = file_bytes
        self.folder_bytes = folder_bytes
        self.entries = entries
        self.present = present

    def exceeded(self):
        """How the folder holds more than the budget (words), or None; walked without following a link."""
        taken, count = -self.present, 0
        pending = [self.where]
        while pending:
            try:
                listing = os.scandir(pending.pop())
            except PermissionError:  # what it holds cannot be counted
                return "a folder that cannot be looked into"
            except OSError:  # gone, or changed, while it is walked
                continue
            with listing:
                for entry in listing:
                    count += 1
                    try:
                        status = entry.stat(follow_symlinks=False)
                    except OSError:
                        continue
                    taken += status.st_blocks * 512
                    if taken > self.folder_bytes:
                        return "more than %d MiB" % (self.folder_bytes >> 20)
                    if count > self.entries:
                        return "more than %d files" % self.entries
                    if entry.is_dir(follow_symlinks=False):
                        pending.append(entry.path)
        return None

    def limit(self):
        """In the program's process, before it starts."""
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.file_bytes, self.file_bytes))


def _exited(process):
    """Whether PROCESS has ended, without reaping it: until it is reaped, its
    pid, and so its group's, cannot be another's."""
    if process.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def _end_group(process, grace=5.0):
    """Ends PROCESS's group: SIGTERM, then SIGKILL after GRACE seconds; then reaps it."""
    if process.returncode is not None:
        return  # reaped: its group's number may be another's by now
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            break
        deadline = time.monotonic() + grace
        while sig == signal.SIGTERM and not _exited(process) and time.monotonic() < deadline:
            time.sleep(0.05)
    process.wait()


def run(argv, env, cwd=None, timeout=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, budget=None):
    """Runs ARGV and waits for it, for at most TIMEOUT seconds, and where BUDGET (a Budget) is given,
    for as long as it writes within it: a Result.

    ENV is the whole environment it gets; its PATH is always PATH.
    """
    env = dict(env, PATH=PATH)

    def prepare():
        _die_with_parent()
        if budget is not None:
            budget.limit()

    process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                               process_group=0, preexec_fn=prepare, close_fds=True)
    _running.add(process)
    over_budget = None
    try:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if budget is not None:
                wait = budget.POLL if wait is None else min(wait, budget.POLL)
            try:
                output, errors = process.communicate(timeout=wait)  # called again, it loses no output
                status = process.returncode
                break
            except subprocess.TimeoutExpired:
                over_budget = budget.exceeded() if budget is not None else None
                if over_budget is None and (deadline is None or time.monotonic() < deadline):
                    continue
            _end_group(process, grace=2.0 if over_budget is None else 0.0)
            try:
                output, errors = process.communicate(timeout=5)
            except subprocess.TimeoutExpired:  # a pipe held open by a program outside its group
                output, errors = b"", b""
            status = None
            break
    finally:
        if process.returncode is None:
            _end_group(process)
        _running.discard(process)
    return Result(status, output or b"", errors or b"", over_budget)


def _children():
    """The pids of the check's children, those it started and those it took in as subreaper."""
    me = os.getpid()
    children = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, "rb") as status:
                fields = status.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            children.append(int(pid))
    return children


def stop_all():
    """Ends the group of every program still running, then every child left, and reaps them all."""
    for process in list(_running):
        _end_group(process)
        _running.discard(process)
    # A child's pid cannot be another's until it is reaped, so each is still the check's to end;
    # ending one may hand its own children to the check, so again, until none is left.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        children = _children()
        if not children:
            break
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
        time.sleep(0.02)
