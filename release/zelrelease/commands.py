"""The commands that release/run starts, each checked.

run() returns what a command printed, or raises Failed naming the command,
its status and the last of its error output: a step that fails stops the
release there, and nothing is made of what it would have printed.
"""

import shlex
import subprocess


class Failed(Exception):
    """A step of the release failed; str() says which and why, in a line or a few."""


def _shown(argv):
    return " ".join(shlex.quote(str(arg)) for arg in argv)


def run(argv, *, cwd=None, env=None, stdin=None, stdout=subprocess.PIPE, text=True, show=False):
    """Runs ARGV and returns its standard output (None where it was not caught).

    With show, its output goes to release/run's own, as a build's does."""
    try:
        done = subprocess.run([str(arg) for arg in argv], cwd=cwd, env=env, stdin=stdin,
                              stdout=None if show else stdout, stderr=None if show else subprocess.PIPE, text=text)
    except OSError as error:
        raise Failed(f"cannot run {_shown(argv)}: {error.strerror}") from None
    if done.returncode != 0:
        errors = done.stderr if not show else ""
        if isinstance(errors, bytes):
            errors = errors.decode(errors="replace")
        last = "\n".join((errors or "").strip().splitlines()[-10:])
        raise Failed(f"{_shown(argv)} exited with status {done.returncode}" + (f":\n{last}" if last else ""))
    return done.stdout


def pipeline(first, second, output_path, *, cwd=None, env=None):
    """first | second > output_path, each command's status checked."""
    with open(output_path, "wb") as output:
        producer = subprocess.Popen([str(a) for a in first], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        consumer = subprocess.Popen([str(a) for a in second], cwd=cwd, env=env, stdin=producer.stdout,
                                    stdout=output, stderr=subprocess.PIPE)
        producer.stdout.close()
        consumer_errors = consumer.communicate()[1]
        producer_errors = producer.stderr.read()
        producer.stderr.close()
        producer.wait()
    for argv, process, errors in ((first, producer, producer_errors), (second, consumer, consumer_errors)):
        if process.returncode != 0:
            last = errors.decode(errors="replace").strip().splitlines()[-10:]
            raise Failed(f"{_shown(argv)} exited with status {process.returncode}"
                         + (":\n" + "\n".join(last) if last else ""))
