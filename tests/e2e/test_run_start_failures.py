"""A runs folder the run cannot start in (no room, read-only, a path too long)
is one line naming it and why, before anything is made. Real runs on a tiny
tmpfs (skipped where this process may not mount) and real long paths."""
import os
import subprocess

import pytest
from test_command_line import OVERRIDE, halvo
from test_run_outcomes import job_file

# PATH_MAX of Linux, with its terminating NUL.
PATH_MAX = 4096


def deep_path(base, length):
    """A path of `length` bytes under `base`, in folder names a file system takes."""
    path = str(base)
    while len(path) < length:
        path = os.path.join(path, "d" * min(200, length - len(path) - 1))
    return path


def everything_under(folder):
    return sorted(os.path.join(top, name) for top, dirs, files in os.walk(folder) for name in dirs + files)


@pytest.mark.parametrize("case, why", [("no room", "No space left on device"),
                                       ("read-only", "{place} cannot be written"),
                                       ("name too long", "File name too long"),
                                       ("path beyond PATH_MAX", "File name too long")])
def test_runs_folder_the_run_cannot_start_in_is_one_line(tmp_path, mounts, case, why):
    place = tmp_path / "place"
    if case == "no room":
        mounts.tmpfs(place, 64 << 10)
        with open(place / "filler", "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(bytes(4096))
                    filler.flush()
            except OSError:
                pass
    elif case == "read-only":
        mounts.tmpfs(place, 1 << 20)
        subprocess.run(["mount", "-o", "remount,ro", str(place)], check=True)
    else:
        place.mkdir()
    runs = os.path.join(str(place), "runs", "nightly")
    if case == "name too long":
        runs = deep_path(place, PATH_MAX - 40)  # the folder fits, a run directory with its files does not
    elif case == "path beyond PATH_MAX":
        runs = deep_path(place, PATH_MAX + 100)
    before = everything_under(place)

    result = halvo(job_file(tmp_path, "pass"), "--halvo-configuration", OVERRIDE, "--runs-dir", runs,
                   "--no-mail")
    assert result.returncode == 2, result.stdout + result.stderr
    (line,) = result.stderr.strip().splitlines()
    assert line == "halvo run job: error: runs folder %s: %s" % (runs, why.format(place=place))
    assert result.stdout == ""
    # Nothing of the run is left where it could not start.
    assert everything_under(place) == before
