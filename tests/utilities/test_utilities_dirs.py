"""Emptying a directory of its plain files and merging a tree into another."""
import errno
import io
import os
import shutil
import sys

import pytest

from halvo.brevin.sundrel import copytree, empty_dir


def write(path, text="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def names(path):
    return sorted(os.listdir(path))


@pytest.fixture(params=[False, True], ids=["symlinks=False", "symlinks=True"])
def symlinks(request):
    return request.param


# ---------------------------------------------------------------- empty_dir

def test_empty_dir_deletes_only_plain_files(tmp_path, capsys):
    outside = write(tmp_path / "outside" / "target.txt", "keep me")
    outside_dir = tmp_path / "outside"
    victim = tmp_path / "victim"
    write(victim / "file.txt")
    write(victim / ".hidden")
    write(victim / "sub" / "inner.txt")
    (victim / "link_to_file").symlink_to(outside)
    (victim / "link_to_dir").symlink_to(outside_dir)
    (victim / "broken").symlink_to(tmp_path / "nowhere")
    os.mkfifo(victim / "pipe")

    assert empty_dir(str(victim)) is None

    assert names(victim) == ["broken", "link_to_dir", "pipe", "sub"]
    assert names(victim / "sub") == ["inner.txt"]
    assert outside.read_text() == "keep me"
    assert capsys.readouterr().out == ""


def test_empty_dir_takes_bytes_and_path_objects(tmp_path):
    write(tmp_path / "a" / "f")
    write(tmp_path / "b" / "f")
    empty_dir(os.fsencode(tmp_path / "a"))
    empty_dir(tmp_path / "b")
    assert names(tmp_path / "a") == names(tmp_path / "b") == []


@pytest.mark.parametrize("make, error", [
    (lambda p: p / "missing", FileNotFoundError),
    (lambda p: write(p / "plain.txt"), NotADirectoryError),
])
def test_empty_dir_listing_errors_propagate(tmp_path, make, error):
    with pytest.raises(error):
        empty_dir(str(make(tmp_path)))


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files to another user")
def test_empty_dir_reports_an_undeletable_file_and_goes_on(tmp_path):
    # In a sticky directory an unprivileged user may delete only its own files.
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    write(shared / "foreign.txt")
    own = write(shared / "own.txt")
    os.chown(own, 65534, 65534)

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        code = 1
        try:
            os.close(read_end)
            os.chdir(shared)  # the test's parent directories are closed to other users
            os.setgid(65534)
            os.setuid(65534)
            sys.stdout = io.StringIO()
            empty_dir(".")
            os.write(write_end, sys.stdout.getvalue().encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        output = reader.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert output == "[Errno 1] Operation not permitted: './foreign.txt'\n"
    assert names(shared) == ["foreign.txt"]


# ---------------------------------------------------------------- copytree

def test_copytree_merges_into_an_existing_destination(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    fresh = write(src / "same.txt", "new content")
    os.chmod(fresh, 0o640)
    os.utime(fresh, (1_000_000, 2_000_000))
    write(src / "deep" / "er" / "leaf.txt", "leaf")
    write(dst / "same.txt", "old content")
    write(dst / "other.txt", "untouched")
    write(dst / "deep" / "mine.txt", "mine")

    assert copytree(str(src), str(dst)) is None

    copied = dst / "same.txt"
    assert copied.read_text() == "new content"
    assert (os.stat(copied).st_mode & 0o777, os.stat(copied).st_mtime) == (0o640, 2_000_000)
    assert (dst / "other.txt").read_text() == "untouched"
    assert names(dst / "deep") == ["er", "mine.txt"]
    assert (dst / "deep" / "er" / "leaf.txt").read_text() == "leaf"


def test_copytree_missing_source_still_creates_destination(tmp_path):
    dst = tmp_path / "a" / "b" / "dst"
    with pytest.raises(FileNotFoundError):
        copytree(str(tmp_path / "missing"), str(dst))
    assert dst.is_dir()


def test_copytree_follows_links_inside_the_tree(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "real" / "f.txt", "in real")
    (src / "alias").symlink_to("real")
    (src / "file_alias").symlink_to(src / "real" / "f.txt")

    copytree(str(src), str(dst), symlinks=True)

    assert not (dst / "alias").is_symlink() and (dst / "alias" / "f.txt").read_text() == "in real"
    assert not (dst / "file_alias").is_symlink() and (dst / "file_alias").read_text() == "in real"


def test_copytree_puts_a_file_into_a_directory_of_its_name(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "report", "data")
    (dst / "report").mkdir(parents=True)
    copytree(str(src), str(dst))
    assert (dst / "report" / "report").read_text() == "data"


def test_copytree_follows_links_that_leave_the_source_tree(tmp_path, symlinks):
    outside = tmp_path / "outside"
    write(outside / "shared.txt", "shared")
    write(outside / "lib" / "deep" / "mod.txt", "module")
    os.chmod(outside / "shared.txt", 0o600)
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "ok.txt")
    (src / "to_file").symlink_to(outside / "shared.txt")
    (src / "to_dir").symlink_to(outside / "lib")
    (src / "relative").symlink_to("../outside/lib/deep/mod.txt")

    copytree(str(src), str(dst), symlinks=symlinks)

    assert names(dst) == ["ok.txt", "relative", "to_dir", "to_file"]
    assert not any(os.path.islink(os.path.join(folder, name))
                   for folder, dirs, files in os.walk(dst) for name in dirs + files)
    assert (dst / "to_file").read_text() == "shared" and os.stat(dst / "to_file").st_mode & 0o777 == 0o600
    assert (dst / "to_dir" / "deep" / "mod.txt").read_text() == "module"
    assert (dst / "relative").read_text() == "module"
    assert names(outside) == ["lib", "shared.txt"]  # the link targets are read, never changed


@pytest.mark.parametrize("plant", ["file_link", "dir_link", "broken_link", "link_in_subdir"])
def test_copytree_never_writes_through_a_destination_link(tmp_path, plant):
    outside = tmp_path / "outside"
    target = write(outside / "f.txt", "original")
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "f.txt", "payload")
    write(src / "d" / "f.txt", "payload")
    dst.mkdir()
    if plant == "file_link":
        (dst / "f.txt").symlink_to(target)
    elif plant == "dir_link":
        (dst / "d").symlink_to(outside)
    elif plant == "broken_link":
        (dst / "f.txt").symlink_to(outside / "new.txt")
    else:  # a real directory under the file's name, holding a link out
        (dst / "f.txt").mkdir()
        (dst / "f.txt" / "f.txt").symlink_to(target)

    with pytest.raises(OSError, match="Refusing to write through symbolic link"):
        copytree(str(src), str(dst))

    assert names(outside) == ["f.txt"] and target.read_text() == "original"


def test_copytree_writes_through_links_that_stay_in_the_destination(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "f.txt", "payload")
    write(dst / "real.txt", "old")
    (dst / "f.txt").symlink_to("real.txt")
    copytree(str(src), str(dst))
    assert (dst / "f.txt").is_symlink() and (dst / "real.txt").read_text() == "payload"


@pytest.mark.parametrize("cycle", ["back to the source", "through a directory outside", "into the destination"])
def test_copytree_stops_at_a_directory_cycle(tmp_path, cycle):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "sub" / "f.txt")
    if cycle == "back to the source":
        loop = src / "sub" / "loop"
        loop.symlink_to("..")
    elif cycle == "through a directory outside":
        (tmp_path / "outside").mkdir()
        (tmp_path / "outside" / "back").symlink_to(src / "sub")
        loop = src / "sub" / "out"
        loop.symlink_to(tmp_path / "outside")
        loop = loop / "back"
    else:  # the copy would read what it has just written, without end
        dst.mkdir()
        loop = src / "sub" / "mirror"
        loop.symlink_to(dst)

    with pytest.raises(OSError) as caught:
        copytree(str(src), str(dst))

    assert caught.value.errno == errno.ELOOP and caught.value.filename == str(loop)
    assert "already being copied" in str(caught.value)


def test_copytree_into_a_directory_inside_the_source_ends(tmp_path):
    src = tmp_path / "src"
    write(src / "f.txt")
    with pytest.raises(OSError) as caught:
        copytree(str(src), str(src / "copy"))
    assert caught.value.errno == errno.ELOOP
    assert not (src / "copy" / "copy").exists()


@pytest.mark.parametrize("make, error", [
    (lambda src: write(src), NotADirectoryError),
    (lambda src: os.mkfifo(write(src / "keep.txt").parent / "pipe"), shutil.SpecialFileError),
])
def test_copytree_errors_end_the_copy(tmp_path, make, error):
    src = tmp_path / "src"
    make(src)
    with pytest.raises(error):
        copytree(str(src), str(tmp_path / "dst"))


def test_copytree_into_a_broken_link_fails(tmp_path):
    write(tmp_path / "src" / "f.txt")
    (tmp_path / "dst").symlink_to(tmp_path / "nowhere")
    with pytest.raises(FileExistsError):
        copytree(str(tmp_path / "src"), str(tmp_path / "dst"))
