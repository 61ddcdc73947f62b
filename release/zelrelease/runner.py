"""Every program that the release tools start, and its end: the one runner.

run() starts a program in a process group of its own, with standard input
from /dev/null (or the bytes it is given), in the environment it is given,
and waits for it within bounds: a time limit, a cap on the output it keeps,
and for a program handed outside bytes, a Budget on what it may write, as a
few kilobytes can unpack to terabytes. Each program is asked to die with
the command that started it (PR_SET_PDEATHSIG), and stop_all(), which every
command calls on its way out, whatever the reason, ends every group still
running: SIGTERM, then SIGKILL. A command is also the subreaper of what its
programs leave behind (become_subreaper), so nothing outlives it.

checked() is run() for a step that must succeed: its output, or Failed
naming the command, its status and the last lines of its errors. No other
module of the release tools starts a program.
"""

import ctypes
import os
import resource
import selectors
import shlex
import signal
import subprocess
import tempfile
import time

PIPE, STDOUT, DEVNULL = subprocess.PIPE, subprocess.STDOUT, subprocess.DEVNULL
# The programs of the Debian packages installed here, and nothing else.
SYSTEM_PATH = "/usr/bin:/bin"
# What is kept of a program's output and of its errors, each: far more than any tool here prints.
OUTPUT_LIMIT = 16 << 20
ERROR_LINES = 10
_POLL = 0.05  # seconds between two looks at a program that may have ended, or at its Budget's folder
_PIPES_GRACE = 5.0

_running = set()

try:
    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (OSError, AttributeError):  # not Linux
    _prctl = None


class Failed(Exception):
    """A step failed; str() says which and why, in a line or a few."""


def become_subreaper():
    """Makes the descendants that lose their parent this process's children."""
    if _prctl is not None:
        _prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


class Result:
    """How a program ended: status (None where its time ran out, where it wrote past its budget (then
    over_budget says how), or where it printed past its limit (then truncated)), output and errors
    (bytes, at most the limit each)."""

    def __init__(self, status, output, errors, over_budget=None, truncated=False):
        self.status = status
        self.output = output
        self.errors = errors
        self.over_budget = over_budget
        self.truncated = truncated

    @property
    def timed_out(self):
        return self.status is None and self.over_budget is None and not self.truncated


class Budget:
    """What a program may write: each file at most FILE_BYTES; in the folder WHERE, which it writes
    in, at most FOLDER_BYTES (of blocks taken) beyond the PRESENT bytes there before it starts, and
    ENTRIES in all."""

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


def shown_command(argv):
    return " ".join(shlex.quote(str(arg)) for arg in argv)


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


class _Capture:
    """What a program prints on one pipe, kept up to LIMIT bytes; past it, the program is ended."""

    def __init__(self, limit):
        self.kept = bytearray()
        self.limit = limit
        self.dropped = 0

    def take(self, block):
        room = self.limit - len(self.kept)
        self.kept += block[:room]
        self.dropped += max(0, len(block) - room)


def run(argv, *, env=None, cwd=None, timeout=None, input=None, stdin=DEVNULL, stdout=PIPE, stderr=PIPE,
        budget=None, output_limit=OUTPUT_LIMIT):
    """Runs ARGV and waits for it, for at most TIMEOUT seconds, where BUDGET (a Budget) is given for as
    long as it writes within it, and for as long as it prints at most OUTPUT_LIMIT bytes on each pipe:
    a Result. ENV is the whole environment it gets (None: this process's). INPUT (bytes) is its
    standard input where given; else STDIN (a file, or DEVNULL). STDOUT and STDERR are PIPE (kept), a
    file, or None (this process's own)."""
    argv = [str(arg) for arg in argv]

    def prepare():
        if _prctl is not None:
            _prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
        if budget is not None:
            budget.limit()

    with tempfile.TemporaryFile() as fed:
        if input is not None:
            fed.write(input)
            fed.seek(0)
            stdin = fed
        try:
            process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr,
                                       process_group=0, preexec_fn=prepare, close_fds=True)
        except OSError as error:
            raise Failed(f"cannot run {shown_command(argv)}: {error.strerror}") from None
    _running.add(process)
    captures = {}
    over_budget = None
    timed_out = False
    try:
        with selectors.DefaultSelector() as pipes:
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    captures[stream] = _Capture(output_limit)
                    os.set_blocking(stream.fileno(), False)
                    pipes.register(stream, selectors.EVENT_READ)
            deadline = None if timeout is None else time.monotonic() + timeout
            # A pipe still open once the program has ended is held by a program it left behind.
            pipes_deadline = None
            while True:
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    timed_out = True
                    break
                wait = _POLL if deadline is None else min(_POLL, deadline - now)
                if pipes.get_map():
                    for key, _ in pipes.select(wait):
                        block = os.read(key.fileobj.fileno(), 1 << 16)
                        if block:
                            captures[key.fileobj].take(block)
                        else:
                            pipes.unregister(key.fileobj)
                    if _exited(process):
                        pipes_deadline = pipes_deadline or now + _PIPES_GRACE
                        if now >= pipes_deadline:
                            break
                elif _exited(process):
                    break
                else:
                    time.sleep(wait)
                if any(capture.dropped for capture in captures.values()):
                    break
                if budget is not None:
                    over_budget = budget.exceeded()
                    if over_budget is not None:
                        break
        truncated = any(capture.dropped for capture in captures.values())
        if over_budget is not None or timed_out or truncated:
            _end_group(process, grace=0.0 if over_budget or truncated else 2.0)
        process.wait()
    finally:
        if process.returncode is None:
            _end_group(process)
        for stream in captures:
            stream.close()
        _running.discard(process)
    output, errors = (bytes(captures[stream].kept) if stream in captures else b""
                      for stream in (process.stdout, process.stderr))
    status = None if over_budget or timed_out or truncated else process.returncode
    return Result(status, output, errors, over_budget, truncated)


def checked(argv, *, env=None, cwd=None, timeout=None, input=None, stdin=DEVNULL, stdout=PIPE, text=True,
            show=False, budget=None):
    """Runs ARGV as a step that must succeed: its output (str where TEXT, else bytes; None where it was
    not kept), or Failed naming the command, how it ended and its last lines of errors. With SHOW, its
    output and errors go to this process's own, as a build's do."""
    result = run(argv, env=env, cwd=cwd, timeout=timeout, input=input, stdin=stdin,
                 stdout=None if show else stdout, stderr=None if show else PIPE, budget=budget)
    last = "\n".join(result.errors.decode(errors="replace").strip().splitlines()[-ERROR_LINES:])
    if result.over_budget:
        ended = f"was stopped as it wrote {result.over_budget}"
    elif result.truncated:
        ended = f"was stopped as it printed more than {OUTPUT_LIMIT >> 20} MiB"
    elif result.timed_out:
        ended = f"was stopped after {timeout} seconds"
    elif result.status != 0:
        ended = f"exited with status {result.status}"
    else:
        if stdout is not PIPE or show:
            return None
        return result.output.decode(errors="replace") if text else result.output
    raise Failed(f"{shown_command(argv)} {ended}" + (f":\n{last}" if last else ""))


def pipeline(first, second, output_path, *, cwd=None, env=None):
    """first | second > output_path, each command's status checked."""
    with open(output_path, "wb") as output:
        try:
            producer = subprocess.Popen([str(a) for a in first], cwd=cwd, env=env, stdin=DEVNULL, stdout=PIPE,
                                        stderr=PIPE, process_group=0)
        except OSError as error:
            raise Failed(f"cannot run {shown_command(first)}: {error.strerror}") from None
        _running.add(producer)
        try:
            try:
                consumer = subprocess.Popen([str(a) for a in second], cwd=cwd, env=env, stdin=producer.stdout,
                                            stdout=output, stderr=PIPE, process_group=0)
            except OSError as error:
                raise Failed(f"cannot run {shown_command(second)}: {error.strerror}") from None
            _running.add(consumer)
            producer.stdout.close()
            consumer_errors = consumer.communicate()[1]
            producer_errors = producer.stderr.read()
            producer.stderr.close()
            producer.wait()
        finally:
            for process in (producer, locals().get("consumer")):
                if process is not None:
                    if process.returncode is None:
                        _end_group(process)
                    _running.discard(process)
    for argv, process, errors in ((first, producer, producer_errors), (second, consumer, consumer_errors)):
        if process.returncode != 0:
            last = errors.decode(errors="replace").strip().splitlines()[-ERROR_LINES:]
            raise Failed(f"{shown_command(argv)} exited with status {process.returncode}"
                         + (":\n" + "\n".join(last) if last else ""))


def _children():
    """The pids of this process's children, those it started and those it took in as subreaper."""
    me = os.getpid()
    children = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, "rb") as status:
                fields = status.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == me:
            children.append(int(pid))
    return children


def stop_all():
    """Ends the group of every program still running, then every child left, and reaps them all: a
    signal that stops a command while a program starts leaves one that was never waited for."""
    for process in list(_running):
        _end_group(process)
        _running.discard(process)
    # A child's pid cannot be another's until it is reaped, so each is still this process's to end;
    # ending one may hand its own children over, so again, until none is left.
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
