"""Source facts of a job file: its hash and its source-control information; a
collector pause for building big trees."""
import contextlib
import gc
import hashlib
import os
import subprocess
import urllib.parse

GIT_TIMEOUT = 30


def source_hash(path):
    """SHA-256 of the file's bytes, as hex text."""
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def _git(directory, *args):
    try:
        done = subprocess.run(["git", "-C", directory, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=GIT_TIMEOUT,
                              env=dict(os.environ, GIT_TERMINAL_PROMPT="0", LC_ALL="C"))
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def _without_credentials(url):
    # A remote URL may carry a user's token; it must not reach the report.
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return url
    if parts.scheme and "@" in parts.netloc:
        host = parts.netloc.rsplit("@", 1)[1]
        return urllib.parse.urlunsplit(parts._replace(netloc=host))
    return url


def get_git_info(path, hash):  # noqa: A002 - the host's name
    """Source-control facts of the file when it lies in a git work tree, else None."""
    path = os.path.abspath(path)
    directory = os.path.dirname(path)
    if _git(directory, "rev-parse", "--is-inside-work-tree") != "true":
        return None
    toplevel = _git(directory, "rev-parse", "--show-toplevel")
    if not toplevel:
        return None
    relative = os.path.relpath(os.path.realpath(path), os.path.realpath(toplevel))
    info = {
        "file": relative,
        "hash": hash,
        "commit": _git(directory, "rev-parse", "HEAD"),
        "branch": _git(directory, "rev-parse", "--abbrev-ref", "HEAD"),
        "file_commit": _git(toplevel, "log", "-1", "--format=%H", "--", relative) or None,
        "remote": None,
        "modified": bool(_git(toplevel, "status", "--porcelain", "--", relative)),
    }
    remote = _git(toplevel, "config", "--get", "remote.origin.url")
    if remote:
        info["remote"] = _without_credentials(remote)
    return info


@contextlib.contextmanager
def collector_paused():
    """Builds a big tree of fresh objects without the cycle collector sweeping
    everything alive again and again on the way (it ran several times longer);
    what the tree holds is freed by reference counting all the same."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()
