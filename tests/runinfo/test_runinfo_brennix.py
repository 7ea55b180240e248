"""The build-server run-information component: temporary directories and the archive-file option."""
import argparse
import gc
import inspect
import os
import tempfile
import zipfile

import pytest

from halvo.brevin.vorlith.base import Vorlith
from halvo.brevin.vorlith import brennix
from halvo.brevin.vorlith.brennix import BrennixVorlith


@pytest.fixture
def made(runtime, monkeypatch):
    """Builds components, records the keywords the base got, and removes what they leave."""
    runtime.args = argparse.Namespace(archive_dir=None, vorlith_dir=None, archive_file=None, no_archive=False)
    calls = []
    base_init = Vorlith.__init__

    def recording_init(self, *args, **kwargs):
        calls.append((args, kwargs))
        base_init(self, *args, **kwargs)

    monkeypatch.setattr(Vorlith, "__init__", recording_init)
    components = []

    def make(*args, **kwargs):
        component = BrennixVorlith(runtime, *args, **kwargs)
        components.append(component)
        return component

    make.calls = calls
    yield make
    for component in components:
        component.tempdir.cleanup()


def test_class_shape():
    assert BrennixVorlith.__bases__ == (Vorlith,) and brennix.Vorlith is Vorlith
    assert BrennixVorlith.__doc__ is None
    assert "archive-file option" in inspect.getdoc(BrennixVorlith.configure_parser)
    assert [name for name in vars(BrennixVorlith) if not name.startswith("__") or name == "__init__"] == \
        ["configure_parser", "__init__", "cleanup"]
    assert str(inspect.signature(BrennixVorlith.__init__)) == \
        "(self, runtime, archive_file=None, archive_dir=None, vorlith_dir=None, **kwargs)"
    assert str(inspect.signature(BrennixVorlith.configure_parser)) == "(parser, legacy_cli=True)"
    assert str(inspect.signature(BrennixVorlith.cleanup)) == "(self)"


@pytest.mark.parametrize("legacy, given, other", [
    (True, "-archive_file", "--archive-file"),
    (None, "-archive_file", "--archive-file"),
    (False, "--archive-file", "-archive_file"),
])
def test_archive_file_option_in_one_form(legacy, given, other):
    parser = argparse.ArgumentParser(prog="halvo run job", add_help=False)
    if legacy is None:
        options = BrennixVorlith.configure_parser(parser)
    else:
        options = BrennixVorlith.configure_parser(parser, legacy_cli=legacy)
    # The option joins what the base's hook returned: its "Run Information" group.
    assert options.title == "Run Information"
    (action,) = [a for a in options._group_actions if a.dest == "archive_file"]
    assert action.option_strings == [given]
    assert (action.type, action.metavar, action.default, action.help) == \
        (str, "", None, "specific path/file to store archive as")
    assert parser.parse_args([given, "/ci/out/run.zip"]).archive_file == "/ci/out/run.zip"
    assert parser.parse_args([]).archive_file is None
    with pytest.raises(SystemExit):
        parser.parse_args([other, "/ci/out/run.zip"])


def test_hook_hands_its_arguments_to_the_base_and_returns_its_value(monkeypatch):
    seen = []
    group = argparse.ArgumentParser().add_argument_group("Elsewhere")

    def base_hook(cls, parser, legacy_cli=True):
        seen.append((cls, parser, legacy_cli))
        return group

    monkeypatch.setattr(Vorlith, "configure_parser", classmethod(base_hook))
    parser = argparse.ArgumentParser()
    assert BrennixVorlith.configure_parser(parser, legacy_cli=0) is group
    assert seen == [(BrennixVorlith, parser, 0)]
    assert [a.option_strings for a in group._group_actions] == [["--archive-file"]]


def test_defaults_lie_in_a_fresh_temporary_directory(made):
    component = made()
    temp = component.tempdir.name
    assert os.path.basename(temp).startswith("brevin_")
    assert os.path.dirname(temp) == tempfile.gettempdir()
    (args, kwargs), = made.calls
    assert args == () and kwargs == {"runtime": component.runtime, "archive_dir": os.path.join(temp, "archive"),
                                     "vorlith_dir": os.path.join(temp, "vorlith")}
    assert component.vorlith_dir == os.path.join(temp, "vorlith")
    assert component.archive_file == os.path.join(temp, "archive", "vorlith.zip")  # the base's choice


@pytest.mark.parametrize("argument, option, want", [
    ("/given", "/option", "/given"),
    ("", "/option", "/option"),     # the empty text counts as not given
    (None, "/option", "/option"),
    (None, "", "{temp}"),
    (None, None, "{temp}"),
])
@pytest.mark.parametrize("which", ["archive_dir", "vorlith_dir", "archive_file"])
def test_first_set_value_wins(made, runtime, tmp_path, which, argument, option, want):
    def place(text):
        return text if not text else str(tmp_path) + text

    setattr(runtime.args, which, place(option))
    component = made(**{which: place(argument)})
    temp = component.tempdir.name
    if want != "{temp}":
        assert getattr(component, which) == place(want)
    elif which == "archive_file":
        assert component.archive_file == os.path.join(temp, "archive", "vorlith.zip")
    else:
        assert getattr(component, which) == os.path.join(temp, which.split("_")[0])
    assert "archive_file" not in made.calls[0][1]


def test_fallbacks_are_read_only_when_needed(made, runtime):
    runtime.args = argparse.Namespace(no_archive=False)  # no option destinations at all
    component = made(archive_file="/ci/run.zip", archive_dir="/ci/archive", vorlith_dir=tempfile.mkdtemp())
    assert component.archive_file == "/ci/run.zip"
    os.rmdir(component.vorlith_dir)


def test_missing_option_destination_fails_and_leaves_no_directory(runtime):
    runtime.args = argparse.Namespace(vorlith_dir=None)
    before = set(os.listdir(tempfile.gettempdir()))
    with pytest.raises(AttributeError, match="archive_dir"):
        BrennixVorlith(runtime)
    gc.collect()
    assert {name for name in set(os.listdir(tempfile.gettempdir())) - before if name.startswith("brevin_")} == set()


def test_further_keywords_reach_the_base(made, tmp_path):
    component = made(no_archive=True, runs_root=str(tmp_path))
    assert made.calls[0][1]["no_archive"] is True and made.calls[0][1]["runs_root"] == str(tmp_path)
    assert component.no_archive and component.archive_file is None


def test_cleanup_removes_the_temporary_directory_only(made, tmp_path, monkeypatch):
    monkeypatch.setattr(Vorlith, "cleanup", lambda self: pytest.fail("the base's clean-up ran"))
    given = {name: str(tmp_path / name) for name in ("vorlith_dir", "archive_dir")}
    component = made(archive_file=str(tmp_path / "out" / "run.zip"), **given)
    temp = component.tempdir.name
    assert os.listdir(temp) == []
    (tmp_path / "vorlith_dir" / "console.log").write_text("kept\n")
    assert component.archive() == str(tmp_path / "out" / "run.zip")

    component.cleanup()
    assert not os.path.exists(temp)
    assert (tmp_path / "vorlith_dir" / "console.log").read_text() == "kept\n"
    with zipfile.ZipFile(tmp_path / "out" / "run.zip") as archive:
        assert archive.namelist() == ["console.log"]
    component.cleanup()  # a second clean-up has nothing left to do


def test_build_server_run_keeps_only_the_named_archive(made, runtime, tmp_path):
    runtime.args.archive_file = str(tmp_path / "ci" / "job42.zip")
    component = made()
    with open(os.path.join(component.vorlith_dir, "console.log"), "w") as stream:
        stream.write("run output\n")
    component.archive()
    component.cleanup()
    assert not os.path.exists(component.tempdir.name)
    with zipfile.ZipFile(tmp_path / "ci" / "job42.zip") as archive:
        assert archive.namelist() == ["console.log"]


def test_cleanup_without_archive_keeps_the_directory_until_the_component_goes(runtime):
    runtime.args = argparse.Namespace(archive_dir=None, vorlith_dir=None, archive_file=None, no_archive=True)
    component = BrennixVorlith(runtime)
    temp = component.tempdir.name
    component.cleanup()
    assert os.path.isdir(os.path.join(temp, "vorlith"))
    del component
    gc.collect()
    assert not os.path.exists(temp)


def test_two_components_get_two_directories(made):
    first, second = made(), made()
    assert first.tempdir.name != second.tempdir.name
    assert first.vorlith_dir != second.vorlith_dir


def test_failed_archive_leaves_no_file_behind(made, tmp_path, monkeypatch):
    component = made(archive_file=str(tmp_path / "out" / "run.zip"))
    with open(os.path.join(component.vorlith_dir, "console.log"), "w") as stream:
        stream.write("run output\n")

    def broken_write(self, *args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(zipfile.ZipFile, "write", broken_write)
    with pytest.raises(OSError, match="disk full"):
        component.archive()
    assert os.listdir(tmp_path / "out") == []
