"""How each release command starts and ends, the same for all of them.

Its options are read by argparse: --help prints the usage and is status 0;
a wrong command line is one line, `release/<command>: what is wrong`, and
status 2. A failure is one line (or a few, where a tool's last errors say
why), `release/<command>: why`, and the command's failure status, 1 unless
it has its own. A signal that ends a command (^C, ^\\, SIGTERM, SIGHUP) ends
it the same way, by the same code path as a failure: every program it
started is ended (runner.stop_all), and every scratch folder it made is
removed on the way out, secret keys and all; then it dies of the signal.
"""

import argparse
import contextlib
import os
import resource
import shutil
import signal
import sys
import tempfile
from pathlib import Path

from . import runner
from .terminal import said, shown

# ^C, ^\, kill's default, and the terminal's hanging up.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)
USAGE_STATUS = 2


class Stopped(BaseException):
    """A signal that ends the command; a BaseException, so that only the end of the command catches it."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Usage(Exception):
    """A wrong command line; str() says what is wrong."""


class Parser(argparse.ArgumentParser):
    """argparse, with a wrong command line said in one line and no abbreviated options."""

    def __init__(self, prog, usage, description, **kwargs):
        super().__init__(prog=prog, usage=usage, description=description, allow_abbrev=False,
                         formatter_class=argparse.RawDescriptionHelpFormatter, **kwargs)

    def parse_args(self, args=None, namespace=None):
        # An unknown option first: it says more than the arguments it leaves missing.
        known = {option for action in self._actions for option in action.option_strings}
        for word in sys.argv[1:] if args is None else args:
            if word == "--":
                break
            if word.startswith("-") and word != "-" and word.split("=", 1)[0] not in known:
                raise Usage("unknown option " + word)
        return super().parse_args(args, namespace)

    def format_help(self):
        """The usage and the command's own description, as it writes them: argparse's lists would say
        the same again."""
        return "usage: %s\n\n%s" % (self.usage, self.description)

    def error(self, message):
        if message.startswith("unrecognized arguments: "):
            words = message[len("unrecognized arguments: "):].split()
            options = [word for word in words if word.startswith("-") and word != "-"]
            message = ("unknown option " + options[0]) if options else "more than it takes: " + " ".join(words)
        raise Usage(message)


def _on_signal(signum, _frame):
    # Once: a second signal must not cut short the removal of what the first one left.
    for other in STOPPING_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    raise Stopped(signum)


@contextlib.contextmanager
def scratch_folder(prefix):
    """A new folder of this command's own in TMPDIR (as it is set, never another where it cannot be
    used: tempfile's fallback), mode 0700, removed with all it holds however the command ends."""
    try:
        path = tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("TMPDIR") or "/tmp")
    except OSError as error:
        raise runner.Failed(f"cannot make a temporary folder in {os.environ.get('TMPDIR') or '/tmp'}: "
                            f"{error.strerror}; set TMPDIR to a folder you can write") from None
    try:
        yield Path(path)
    finally:
        runner.stop_all()  # nothing the command started may still write in it, or hold a key from it
        remove_tree(path)


def replace_folder(new, old):
    """Puts the folder NEW in the place of the folder OLD, which goes once it has, or where OLD is not
    there, renames NEW to it; a signal meanwhile waits until it is done, so neither is left cut in two.
    OSError, OLD as it was, where NEW cannot take its place."""
    new, old = Path(new), Path(old)
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        if not old.exists():
            new.rename(old)
            return
        aside = Path(tempfile.mkdtemp(prefix=f".{old.name}.old.", dir=old.parent))
        aside.rmdir()
        old.rename(aside)
        try:
            new.rename(old)
        except OSError:
            aside.rename(old)
            raise
        try:
            remove_tree(aside)
        except OSError as error:
            raise runner.Failed(f"{shown(str(old))} is in place, but the one before it is left at "
                                f"{shown(str(aside))}: {error.strerror}") from None
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def write_whole(target, write):
    """The file TARGET written whole or not at all: WRITE(path) writes it at a path beside TARGET,
    which is made readable by all and takes TARGET's place; Failed naming TARGET, and nothing left,
    where it cannot be written."""
    partial = f"{target}.partial"
    try:
        write(partial)
        os.chmod(partial, 0o644)
        os.replace(partial, target)
    except OSError as error:
        with contextlib.suppress(FileNotFoundError):
            os.remove(partial)
        raise runner.Failed(f"cannot write {target}: {error.strerror}") from None


def remove_tree(path):
    """Removes PATH and all it holds, folders that a tool made unwritable too."""

    def writable_again(function, failed, _):
        os.chmod(os.path.dirname(failed), 0o700)
        function(failed)

    shutil.rmtree(path, onerror=writable_again)


def main(parser, argv, body, *, failures=((runner.Failed, 1),), say=None):
    """Parses ARGV with PARSER and returns body(options)'s status. A failure, an exception of a class
    of FAILURES ((class, status) pairs, the first that matches taken), is said in a line and gives its
    status; SAY(exception), where given, gives the lines to print for it instead of `prog: why`.
    body() may call parser.error() for what argparse cannot check: status 2."""
    prog = parser.prog
    failures = [(kind, status) for kinds, status in failures
                for kind in (kinds if isinstance(kinds, tuple) else (kinds,))]
    try:
        sys.stdout.reconfigure(errors="backslashreplace", line_buffering=True)
        sys.stderr.reconfigure(errors="backslashreplace")
    except AttributeError:
        pass
    for signum in STOPPING_SIGNALS:
        signal.signal(signum, _on_signal)
    runner.become_subreaper()
    stopped = None
    try:
        try:
            return body(parser.parse_args(argv))
        except Usage as usage:
            print(f"{prog}: {shown(str(usage))} ({prog} --help says more)", file=sys.stderr)
            return USAGE_STATUS
        except tuple(kind for kind, _ in failures) as failure:
            lines = say(failure) if say else f"{prog}: {failure}".splitlines()
            for line in lines:
                print(said(line), file=sys.stderr)  # escaped where it is not already
            return next(status for kind, status in failures if isinstance(failure, kind))
        except BrokenPipeError:  # the output's reader has gone: say nothing more
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return failures[-1][1]
    except Stopped as signal_received:
        stopped = signal_received.signum
        print(f"{prog}: stopped by signal {stopped}", file=sys.stderr, flush=True)
        return failures[-1][1]
    finally:
        runner.stop_all()
        for signum in STOPPING_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        if stopped is not None:
            # Ended by the signal, as the caller asked, but with no core file (^\ would write one).
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            signal.signal(stopped, signal.SIG_DFL)
            os.kill(os.getpid(), stopped)
