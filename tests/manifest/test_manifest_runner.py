import logging
import os
import shlex

import pytest


def run(tesmaro, manifest, manifest_file="jobs/demo.yaml", cli_args=(), profile=None):
    return tesmaro.main(profile or {}, manifest, manifest_file, list(cli_args))


@pytest.fixture
def jobs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "jobs").mkdir()
    return tmp_path / "jobs"


def test_script_runs_command_in_manifest_directory_with_runtime(tesmaro, recorder, jobs, tmp_path):
    env_dir = tmp_path / "env"
    env_dir.mkdir()
    (env_dir / "a.sh").write_text("export FROM_A=first\n")
    (env_dir / "b.sh").write_text('export FROM_B="$FROM_A+second"\n')
    manifest = {
        "command": recorder.command,
        "runtimes": {"system": {"source": [str(env_dir / "a.sh"), str(env_dir / "b.sh")],
                                "environment": {"LAB": "east", "RETRIES": 2}}},
        "arguments": {"testbed-file": "tb.yaml"},
    }
    recorder.status(7)

    assert run(tesmaro, manifest, cli_args=["--", "alpha"]) == 7

    assert recorder.args == ["demo.py", "--testbed-file", "tb.yaml", "alpha"]
    assert recorder.cwd == str(jobs)
    env = recorder.env
    assert (env["LAB"], env["RETRIES"], env["FROM_B"]) == ("east", "2", "first+second")
    name, text = recorder.script()
    assert name == "demo.sh"
    assert text == (
        "#!/bin/bash\n\nset -e\n\n"
        "source {a}\nsource {b}\n\n"
        'export LAB="east"\nexport RETRIES="2"\n\n'
        "{cmd} demo.py --testbed-file tb.yaml alpha\n\n"
    ).format(a=env_dir / "a.sh", b=env_dir / "b.sh", cmd=recorder.path)
    # A private directory holding an owner-only script, gone once the script ended.
    [(dir_mode, _), (file_mode, _)] = recorder.tmp_entries
    assert (int(dir_mode, 8), int(file_mode, 8)) == (0o700, 0o600)
    assert os.listdir(recorder.tmp) == []


def test_failing_source_ends_script_before_command(tesmaro, recorder, jobs, tmp_path):
    manifest = {"command": recorder.command,
                "runtimes": {"system": {"source": [str(tmp_path / "missing.sh")]}}}
    assert run(tesmaro, manifest) == 1
    assert not recorder.ran
    assert os.listdir(recorder.tmp) == []


HOSTILE = ["two words", "it's", 'say "hi"', "$(touch pwned)", "`touch pwned`", "x; touch pwned",
           "${HOME:-$(touch pwned)}", "${HOME#`touch pwned`}", "$1$$$?$", "a\\b", "trailing\\", '"',
           "line\nbreak", "*", "&& touch pwned", "$((1+1))", "!!", "-n"]


@pytest.mark.parametrize("value", HOSTILE)
def test_outside_values_reach_the_job_unchanged(tesmaro, recorder, jobs, tmp_path, value):
    source = tmp_path / ("env " + value.replace("\n", " "))
    source.write_text("export SOURCED=yes\n")
    manifest = {
        "command": recorder.command,
        "runtimes": {"lab": {"source": [str(source)], "environment": {"HOSTILE": value}}},
        "arguments": [{"opt": value}, value],
    }
    profile = {"runtime": "lab", "arguments": [value]}
    assert run(tesmaro, manifest, "jobs/%s.yaml" % value.replace("\n", " "),
               ["--user=" + value, "--", value], profile) == 0

    script_file = "%s.py" % value.replace("\n", " ")
    assert recorder.args == [script_file, "--opt", value, "--user", value, value, value, value]
    assert (recorder.env["HOSTILE"], recorder.env["SOURCED"]) == (value, "yes")
    assert not (jobs / "pwned").exists()
    assert os.listdir(recorder.tmp) == []


def test_exported_values_expand_variable_references(tesmaro, recorder, jobs, monkeypatch):
    # The job command is found only through the PATH the manifest composes.
    monkeypatch.setenv("PATH", os.environ["PATH"])
    monkeypatch.setenv("LAB_ROOT", "/srv/lab")
    environment = {
        "PATH": "%s:$PATH" % recorder.bindir,
        "TOOLS": "${LAB_ROOT}/tools",
        "SITE": "east",
        "TARGET": "$SITE-$LAB_ROOT:${SITE}_1",
        "LITERAL": "${SITE:-x} $((1+1)) $(echo hi) `echo hi` \\$SITE",
    }
    manifest = {"command": "rec", "runtimes": {"system": {"environment": environment}}}
    assert run(tesmaro, manifest) == 0

    env = recorder.env
    assert env["PATH"] == "%s:%s" % (recorder.bindir, os.environ["PATH"])
    assert (env["TOOLS"], env["TARGET"]) == ("/srv/lab/tools", "east-/srv/lab:east_1")
    assert env["LITERAL"] == "${SITE:-x} $((1+1)) $(echo hi) `echo hi` \\east"
    assert 'export LITERAL="\\${SITE:-x} \\$((1+1)) \\$(echo hi) \\`echo hi\\` \\\\$SITE"' in recorder.script()[1]


def test_command_words_are_quoted_one_by_one(tesmaro, recorder, jobs, tmp_path):
    spaced = recorder.install("re c", tmp_path / "bin dir")
    manifest = {"command": "%s 'first word' $(touch pwned)" % shlex.quote(str(spaced))}
    assert run(tesmaro, manifest) == 0
    assert recorder.args == ["first word", "$(touch", "pwned)", "demo.py"]
    assert not (jobs / "pwned").exists()


@pytest.mark.parametrize("environment, expected", [
    ({}, ['HALVO_CLI_STYLE="legacy"']),
    ({"A": "1", "HALVO_CLI_STYLE": "new", "B": "2"}, ['A="1"', 'HALVO_CLI_STYLE="legacy"', 'B="2"']),
])
def test_legacy_launcher_gets_cli_style(tesmaro, recorder, jobs, monkeypatch, environment, expected):
    recorder.install("brevin")
    monkeypatch.setenv("PATH", "%s:%s" % (recorder.bindir, os.environ["PATH"]))
    manifest = {"command": "brevin", "runtimes": {"system": {"environment": environment}}}
    assert run(tesmaro, manifest) == 0
    exports = [line[len("export "):] for line in recorder.script()[1].splitlines() if line.startswith("export ")]
    assert exports == expected
    assert recorder.env["HALVO_CLI_STYLE"] == "legacy"


@pytest.mark.parametrize("command", ["Brevin", "brevin run", "{bindir}/brevin", " brevin"])
def test_only_the_bare_launcher_name_is_legacy(tesmaro, recorder, jobs, monkeypatch, command):
    recorder.install("brevin")
    recorder.install("Brevin")
    monkeypatch.setenv("PATH", "%s:%s" % (recorder.bindir, os.environ["PATH"]))
    assert run(tesmaro, {"command": command.format(bindir=recorder.bindir)}) == 0
    assert "HALVO_CLI_STYLE" not in recorder.env
    assert "export" not in recorder.script()[1]


@pytest.mark.parametrize("profile, sections, expected", [
    ({}, {"system": {"environment": {"SEL": "system"}}, "lab": {"environment": {"SEL": "lab"}}}, "system"),
    ({"runtime": "lab"}, {"system": {"environment": {"SEL": "system"}}, "lab": {"environment": {"SEL": "lab"}}},
     "lab"),
    ({"runtime": "nowhere"}, {"system": {"environment": {"SEL": "system"}}}, None),
    ({}, None, None),
])
def test_runtime_section_selection(tesmaro, recorder, jobs, profile, sections, expected):
    manifest = {"command": recorder.command}
    if sections is not None:
        manifest["runtimes"] = sections
    assert run(tesmaro, manifest, profile=profile) == 0
    assert recorder.env.get("SEL") == expected
    if expected is None:
        # Only the defaults: five empty lines between "set -e" and the command line.
        assert recorder.script()[1] == "#!/bin/bash\n\nset -e\n\n\n\n\n\n%s demo.py \n\n" % recorder.path


@pytest.mark.parametrize("manifest_file, script_file, job_script", [
    ("jobs/demo.yaml", "demo.py", "demo.sh"),
    ("jobs/demo.old.yaml", "demo.py", "demo.sh"),
    ("jobs/demo", "demo.py", "demo.sh"),
])
def test_job_file_named_after_manifest(tesmaro, recorder, jobs, manifest_file, script_file, job_script):
    assert run(tesmaro, {"command": recorder.command}, manifest_file) == 0
    assert recorder.args == [script_file]
    assert recorder.script()[0] == job_script


def test_absolute_manifest_path_sets_directory(tesmaro, recorder, tmp_path, monkeypatch):
    monkeypatch.chdir("/")
    (tmp_path / "elsewhere").mkdir()
    assert run(tesmaro, {"command": recorder.command}, str(tmp_path / "elsewhere" / "x.yaml")) == 0
    assert recorder.cwd == str(tmp_path / "elsewhere")


@pytest.mark.parametrize("manifest_args, profile_args, cli_args, expected_args", [
    # The divider: x goes to the parser, the rest after the manifest's and the profile's items.
    (["m1"], ["p1"], ["--x", "1", "--", "y", "--", "z"], ["--x", "1", "m1", "p1", "y", "--", "z"]),
    ({}, {}, ["--x", "--"], ["--x"]),
    ({"n": "manifest", "keep": "m"}, {"n": "profile"}, [], ["--n", "profile", "--keep", "m"]),
    ({"n": "manifest"}, {"n": "profile"}, ["--n", "user"], ["--n", "user"]),
    ({}, {}, ["--x=1", "--y"], ["--x", "1", "--y"]),
])
def test_argument_sources_and_order(tesmaro, recorder, jobs, manifest_args, profile_args, cli_args,
                                    expected_args):
    manifest = {"command": recorder.command, "arguments": manifest_args}
    assert run(tesmaro, manifest, cli_args=cli_args, profile={"arguments": profile_args}) == 0
    assert recorder.args == ["demo.py"] + expected_args


@pytest.mark.parametrize("cli_args, line_end", [
    (["--", "a"], "demo.py  a"),  # empty generated text: the appended part still begins with a blank
    ([], "demo.py "),
])
def test_command_line_blanks(tesmaro, recorder, jobs, cli_args, line_end):
    assert run(tesmaro, {"command": recorder.command}, cli_args=cli_args) == 0
    assert recorder.script()[1].splitlines()[-2] == "%s %s" % (recorder.path, line_end)


def test_profile_value_reaches_combination(tesmaro, recorder, jobs, monkeypatch):
    seen = []

    def combine(parsed, script_arguments):
        seen.append((parsed, dict(script_arguments)))
        return script_arguments

    monkeypatch.setattr(tesmaro, "combine_cli_args_and_script_arguments", combine)
    manifest = {"command": recorder.command, "arguments": {"n": "m", "k": 1}}
    assert run(tesmaro, manifest, cli_args=["--u", "v"], profile={"arguments": {"n": "p"}}) == 0
    assert seen == [({"u": "v"}, {"n": "p", "k": 1})]


def test_log_lines(tesmaro, recorder, jobs, caplog):
    caplog.set_level(logging.DEBUG, logger="halvo.brevin.manifest.tesmaro")
    profile = {"arguments": {"p": "1"}}
    assert run(tesmaro, {"command": recorder.command}, cli_args=["--", "a b"], profile=profile) == 0
    messages = [r.getMessage() for r in caplog.records if r.name == "halvo.brevin.manifest.tesmaro"]
    assert messages[:7] == [
        "Script: demo.py",
        "Type: None",
        "Runtime: {'source': [], 'environment': {}}",
        "Arguments: {'p': '1'}",
        "CLI arguments: --p 1 'a b'",
        "Profile: {'arguments': {'p': '1'}}",
        "Executing: %s demo.py --p 1 'a b'" % recorder.path,
    ]
    assert messages[7].startswith("Saving job file %s" % recorder.tmp)
    assert messages[8] == recorder.script()[1]
    assert messages[9] == "Executing job " + messages[7][len("Saving job file "):]
    assert [r.levelname for r in caplog.records][6] == "INFO"


def test_system_runtime_is_the_same_main(tesmaro):
    from halvo.brevin.manifest import system

    assert system.main is tesmaro.main
    assert tesmaro.SCRIPT_DEFAULTS == {"command": "halvo run job"}


def test_default_command_is_halvo_run_job(tesmaro, recorder, jobs, monkeypatch):
    # A "halvo" on the search path stands in for the host's command line.
    recorder.install("halvo")
    monkeypatch.setenv("PATH", "%s:%s" % (recorder.bindir, os.environ["PATH"]))
    assert run(tesmaro, {}, cli_args=["--", "x"]) == 0
    assert recorder.args == ["run", "job", "demo.py", "x"]


# -- failures: a clear error, nothing left behind

def _normalize_three(arguments):
    return {}, [], []


@pytest.mark.parametrize("manifest, manifest_file, cli_args, patch, error, text", [
    ({"runtimes": {"system": {"environment": {"BAD NAME": "x"}}}}, "jobs/d.yaml", [], None, ValueError,
     "Invalid environment variable name: 'BAD NAME'"),
    ({"runtimes": {"system": {"environment": {"X;touch pwned": "x"}}}}, "jobs/d.yaml", [], None, ValueError,
     "Invalid environment variable name"),
    ({"command": "  "}, "jobs/d.yaml", [], None, ValueError, "The manifest's command is empty"),
    ({}, "", [], None, ValueError, "empty name"),
    ({}, "jobs/d.yaml", [], ("normalize_arguments", _normalize_three), ValueError, "too many values to unpack"),
    ({"arguments": [{"a": 1}]}, "jobs/d.yaml", ["stray"], None, ValueError, "Unexpected argument 'stray'"),
    ({}, "jobs/d.yaml", ["--", 3], None, TypeError, "Arguments to append must be text, not 3"),
])
def test_bad_input_raises_before_anything_is_written(tesmaro, recorder, jobs, monkeypatch, manifest,
                                                     manifest_file, cli_args, patch, error, text):
    manifest = dict(manifest, command=manifest.get("command", recorder.command))
    if patch:
        monkeypatch.setattr(tesmaro, *patch)
    with pytest.raises(error, match=text):
        run(tesmaro, manifest, manifest_file, cli_args)
    assert not recorder.ran
    assert os.listdir(recorder.tmp) == []
    assert not (jobs / "pwned").exists()


@pytest.mark.parametrize("case", ["no bash", "no manifest directory"])
def test_start_failure_removes_temporary_directory(tesmaro, recorder, jobs, monkeypatch, tmp_path, case):
    manifest_file = "jobs/demo.yaml"
    if case == "no bash":
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    else:
        manifest_file = "missing/demo.yaml"
    with pytest.raises(FileNotFoundError):
        run(tesmaro, {"command": recorder.command}, manifest_file)
    assert os.listdir(recorder.tmp) == []
