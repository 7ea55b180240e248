"""The halvo command runs a job end to end in a subprocess, as a user would."""
import json
import os
import subprocess
import sys
import zipfile

import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
OVERRIDE = os.path.join(EXAMPLES, "halvo_config.yaml")


def halvo_command(*args, command=("run", "job")):
    """The `halvo` command line, run by this interpreter."""
    return [sys.executable, "-m", "halvo.cli.main", *command, *args]


def halvo_environment(**env):
    """The environment of a command run from the staged build (with buffered streams: see conftest)."""
    return dict(os.environ, PYTHONPATH=os.environ["BREVIN_STAGE"], **env)


def halvo(*args, legacy=False, cwd=None, env=None, command=("run", "job"), **options):
    """The command run to its end; `options` go to subprocess.run (a preexec_fn, say)."""
    if legacy:
        program = [sys.executable, "-c", "from halvo.cli.main import legacy_main, _exit; _exit(legacy_main())"]
        program += list(args)
    else:
        program = halvo_command(*args, command=command)
    return subprocess.run(program, cwd=cwd, env=halvo_environment(**(env or {})), capture_output=True, text=True,
                          errors="backslashreplace", timeout=300, **options)


def read(folder, name):
    with open(os.path.join(folder, name), encoding="utf-8") as stream:
        return stream.read()


def run_dir_of(result):
    for line in result.stdout.splitlines():
        if line.startswith("Run directory: "):
            return line[len("Run directory: "):]
    raise AssertionError("no run directory printed:\n%s\n%s" % (result.stdout, result.stderr))


def test_example_job_end_to_end(tmp_path):
    result = halvo(os.path.join(EXAMPLES, "jobs", "demo_job.py"),
                   "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"),
                   "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"), "--no-mail")
    assert result.returncode == 1, result.stdout + result.stderr
    run_dir = run_dir_of(result)
    assert "Tasks: 5 " in result.stdout
    names = os.listdir(run_dir)
    assert {"JobLog.demo_job", "TaskLog.failing", "TaskLog.overrun", "rerun.results"} <= set(names)
    assert "Starting Testcase Interfaces" in read(run_dir, "TaskLog.failing")
    logs = "".join(read(run_dir, name) for name in names if name.startswith(("console", "JobLog", "TaskLog")))
    for text in ("Starting job run: demo_job", "Starting task execution: failing",
                 "Task 'overrun' has exceeded its max runtime of '2' seconds"):
        assert text in logs, text
    # The mail is built and logged after the job log has closed: it reaches the screen.
    for text in ("!!! Exception Occurred !!!", "Brevin Report", "Notes", "Tasks of demo_job: 5",
                 "Subject: brevin example demo_job: 1 failed", "Job finished. Wrapping up..."):
        assert text in result.stdout, text
    assert "Sending report email..." not in result.stdout  # --no-mail: built and logged only
    results = json.load(open(os.path.join(run_dir, "results.json")))
    assert results
    assert os.path.isfile(os.path.join(run_dir, "demo_job.py"))  # copied by the job-file plugin
    archives = [line.split(": ", 1)[1] for line in result.stdout.splitlines() if line.startswith("Archive: ")]
    assert len(archives) == 1
    with zipfile.ZipFile(archives[0]) as archive:
        assert "console.log" in archive.namelist() and "results.json" in archive.namelist()


@pytest.fixture
def passing_job(tmp_path):
    job = tmp_path / "green.py"
    job.write_text(
        "import os\n"
        "from halvo.brevin import run\n"
        "def main():\n"
        "    run(%r, taskid='only')\n" % os.path.join(EXAMPLES, "scripts", "passing.py"))
    return str(job)


def test_passing_job_exits_zero_and_legacy_forms(tmp_path, passing_job):
    result = halvo(passing_job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "a"),
                   "--no-mail", "--no-archive", "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Archive: " not in result.stdout and "Tasks: 1 (1 passed)" in result.stdout
    legacy = halvo(passing_job, "-halvo_configuration", OVERRIDE, "-runs_dir", str(tmp_path / "b"),
                   "-no_mail", "-no_archive", legacy=True)
    assert legacy.returncode == 0, legacy.stdout + legacy.stderr
    styled = halvo(passing_job, "-halvo_configuration", OVERRIDE, "-runs_dir", str(tmp_path / "c"), "-no_mail",
                   env={"HALVO_CLI_STYLE": "legacy"})
    assert styled.returncode == 0, styled.stdout + styled.stderr


def test_report_that_cannot_be_written_is_named_and_fails_the_run(tmp_path, passing_job):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("a file where the copies should go")
    result = halvo(passing_job, "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                   "--no-mail", "--no-archive", "--tolvi", "--pagrivel", str(blocker))
    assert result.returncode == 1, result.stdout + result.stderr
    (line,) = [line for line in result.stdout.splitlines() if line.startswith("Not written: ")]
    assert line.startswith("Not written: HTML log page (") and "JUnit" not in line
    run_dir = run_dir_of(result)
    assert {"tolvi.xml", "TaskLog.green.html"} <= set(os.listdir(run_dir))
    # The page in the run directory was written, its copy was not.
    assert summary_files(result)["HTML log page"] == [os.path.join(run_dir, "TaskLog.green.html")]


def summary_files(result):
    """{what: [paths]} of the summary lines naming files, checked to stand between the archive and the task counts."""
    lines = result.stdout.splitlines()
    start = max(i for i, line in enumerate(lines) if line.startswith(("Run directory: ", "Archive: ")))
    end = next(i for i, line in enumerate(lines) if line.startswith("Tasks: "))
    named = {}
    for line in lines[start + 1:end]:
        what, _, paths = line.partition(": ")
        named[what] = paths.split(", ")
    return named


BUILD_SERVER = "components:\n  vorlith:\n    class: halvo.brevin.vorlith.brennix.BrennixVorlith\n"


@pytest.mark.parametrize("case", ["no reports asked for", "reports with copies", "build server"])
def test_summary_names_every_file_the_run_wrote(tmp_path, passing_job, case):
    copies, pages = tmp_path / "junit", tmp_path / "pages"
    args = ["--runs-dir", str(tmp_path / "runs"), "--no-mail", "--halvo-configuration", OVERRIDE]
    if case == "reports with copies":
        args += ["--tolvi", str(copies), "--pagrivel", str(pages)]
    elif case == "build server":
        override = tmp_path / "build_server.yaml"
        override.write_text(open(OVERRIDE).read() + BUILD_SERVER)
        args[-1] = str(override)
        args += ["--tolvi", str(copies), "--archive-dir", str(tmp_path / "archive")]
    result = halvo(passing_job, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    run_dir = run_dir_of(result)
    named = summary_files(result)
    in_run = {what: [os.path.join(run_dir, name)] for what, name in (
        ("Results", "results.json"), ("Rerun file", "rerun.results"))}
    if case == "no reports asked for":
        assert named == in_run
    elif case == "reports with copies":
        assert named == dict(in_run, **{
            "JUnit report": [os.path.join(run_dir, "tolvi.xml"), str(copies / "tolvi.xml")],
            "HTML summary": [os.path.join(run_dir, "report.html"), str(copies / "report.html")],
            "HTML log page": [os.path.join(run_dir, "TaskLog.green.html"), str(pages / "TaskLog.green.html")]})
    else:
        # The build server's run directory is gone after the run: only the copies are left to name.
        assert not os.path.exists(run_dir)
        assert named == {"JUnit report": [str(copies / "tolvi.xml")], "HTML summary": [str(copies / "report.html")]}
    for paths in named.values():
        assert all(os.path.isfile(path) for path in paths)


def test_summary_names_no_file_an_earlier_run_left(tmp_path, passing_job):
    run_dir = tmp_path / "again"
    args = [passing_job, "--vorlith-dir", str(run_dir), "--no-mail", "--no-archive", "--halvo-configuration", OVERRIDE]
    first = halvo(*args, "--tolvi", "--pagrivel")
    assert first.returncode == 0, first.stdout + first.stderr
    assert {"JUnit report", "HTML summary", "HTML log page"} <= set(summary_files(first))
    second = halvo(*args)
    assert second.returncode == 0, second.stdout + second.stderr
    assert {"tolvi.xml", "report.html", "TaskLog.green.html"} <= set(os.listdir(run_dir))
    assert summary_files(second) == {"Results": [str(run_dir / "results.json")],
                                     "Rerun file": [str(run_dir / "rerun.results")]}


USAGE = "usage: halvo run job JOBFILE [options]\n       halvo logs view [DIR] [options]\n"


@pytest.mark.parametrize("words, status, output", [
    ([], 2, USAGE + "halvo: error: name a command: run, logs\n"),
    (["lgs"], 2, USAGE + "halvo: error: argument {run,logs}: invalid choice: 'lgs' (choose from 'run', 'logs')\n"),
    (["logs"], 2, "usage: halvo logs view [DIR] [options]\nhalvo logs: error: name a command: view\n"),
    (["logs", "veiw"], 2, "usage: halvo logs view [DIR] [options]\n"
                          "halvo logs: error: argument {view}: invalid choice: 'veiw' (choose from 'view')\n"),
    (["run"], 2, "usage: halvo run job JOBFILE [options]\nhalvo run: error: name a command: job\n"),
    (["run", "jb"], 2, "usage: halvo run job JOBFILE [options]\n"
                       "halvo run: error: argument {job}: invalid choice: 'jb' (choose from 'job')\n"),
    (["logs", "--help"], 0, "usage: halvo logs view [DIR] [options]\n"),
    (["--help"], 0, USAGE),
])
def test_command_words(words, status, output):
    result = halvo(command=words)
    assert result.returncode == status
    if status:
        assert result.stderr == output and result.stdout == ""
    else:
        assert result.stdout.startswith(output) and "halvo logs view --help" in result.stdout


@pytest.mark.parametrize("case", ["missing job file", "unknown option", "bad plugin module", "bad override"])
def test_usage_errors_exit_two_before_running(tmp_path, passing_job, case):
    override = tmp_path / "override.yaml"
    args = [passing_job, "--runs-dir", str(tmp_path / "runs"), "--no-mail"]
    if case == "missing job file":
        args[0] = str(tmp_path / "nope.py")
        args += ["--halvo-configuration", OVERRIDE]
    elif case == "unknown option":
        args += ["--halvo-configuration", OVERRIDE, "--no-such-option"]
    elif case == "bad plugin module":
        config = yaml.safe_load(open(OVERRIDE))
        config.setdefault("plugins", {})["Ghost"] = {"order": 1, "enabled": True, "module": "halvo.no_such_module"}
        override.write_text(yaml.safe_dump(config))
        args += ["--halvo-configuration", str(override)]
    else:
        override.write_text("plugins: [unclosed\n")
        args += ["--halvo-configuration", str(override)]
    result = halvo(*args)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "error" in result.stderr
    assert not (tmp_path / "runs").exists()


@pytest.mark.parametrize("legacy, env", [(True, None), (False, {"HALVO_CLI_STYLE": "legacy"}), (False, None)])
def test_short_help_option_prints_the_help(legacy, env):
    # -h is no short form of the one-dash -halvo_configuration.
    result = halvo("-h", legacy=legacy, env=env)
    assert result.returncode == 0, result.stderr
    assert "Job Information" in result.stdout and ("-job_uid" in result.stdout) == bool(legacy or env)


def test_help_shows_every_group():
    result = halvo("--help", "--halvo-configuration", OVERRIDE)
    assert result.returncode == 0
    for group in ("Job Information", "Tasks", "Mailing", "Run Information", "Testbed"):
        assert group in result.stdout, group


def test_task_process_that_dies_without_a_result_fails_the_run(tmp_path):
    script = tmp_path / "vanishing.py"
    script.write_text("import os\nfrom halvo import qintal\n\n\nclass Gone(qintal.Testcase):\n"
                      "    @qintal.test\n    def leave(self):\n        os._exit(3)\n")
    job = tmp_path / "vanish.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    run(%r, taskid='gone')\n" % str(script))
    result = halvo(str(job), "--halvo-configuration", OVERRIDE, "--runs-dir", str(tmp_path / "runs"),
                   "--no-mail", "--no-archive")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Tasks: 1 (1 errored; did not finish: gone (exit status 3))" in result.stdout


def test_terminate_signal_cleans_up_tasks_and_servers(tmp_path):
    import signal
    import time

    import psutil

    witness = tmp_path / "pids.json"
    script = tmp_path / "soak.py"
    script.write_text(
        "import json, os, subprocess, sys, time\nfrom halvo import qintal\n\n\nclass Soak(qintal.Testcase):\n"
        "    @qintal.test\n    def soak(self):\n"
        "        child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'])\n"
        "        with open(%r, 'w') as out:\n"
        "            json.dump([os.getpid(), child.pid], out)\n"
        "        time.sleep(600)\n" % str(witness))
    job = tmp_path / "soak_job.py"
    job.write_text("from halvo.brevin import run\n\ndef main():\n    run(%r, taskid='soak')\n" % str(script))
    stage = os.environ["BREVIN_STAGE"]
    process = subprocess.Popen(
        [sys.executable, "-m", "halvo.cli.main", "run", "job", str(job), "--halvo-configuration", OVERRIDE,
         "--runs-dir", str(tmp_path / "runs"), "--no-mail", "--no-archive"],
        env=dict(os.environ, PYTHONPATH=stage), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    job_process = psutil.Process(process.pid)
    helpers = []
    try:
        deadline = time.monotonic() + 60
        while not witness.exists() or not witness.read_text():
            assert time.monotonic() < deadline and process.poll() is None, "the task never started"
            time.sleep(0.05)
        helpers = job_process.children(recursive=True)
        task_pid, grandchild_pid = json.loads(witness.read_text())
        process.send_signal(signal.SIGTERM)
        output, _ = process.communicate(timeout=60)
        assert process.returncode == 128 + signal.SIGTERM, output
        gone, alive = psutil.wait_procs(helpers, timeout=10)
        assert alive == [], "left running: %s" % [p.pid for p in alive]
        assert {task_pid, grandchild_pid} <= {p.pid for p in gone}
    finally:
        # Whatever this run left behind goes, by process id.
        known = helpers + ([job_process] if process.poll() is None else [])
        if witness.exists() and witness.read_text():
            known += [psutil.Process(pid) for pid in json.loads(witness.read_text()) if psutil.pid_exists(pid)]
        for leftover in known:
            try:
                leftover.kill()
            except psutil.NoSuchProcess:
                pass
