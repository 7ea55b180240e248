import signal
import sys
import traceback

import pytest

import halvo.brevin.utils
from job_fakes import CLEAN_UP, FINISH, START, RunEnv

RECORD = """\
import halvo.brevin

def record(*args, **kwargs):
    halvo.brevin.runtime.events.append(("main", args, kwargs))

"""

SIGNATURES = {
    "no parameters": ("def main():\n    record()", (), False),
    "runtime": ("def main(runtime):\n    record(runtime=runtime)", (), True),
    "runtime=None": ("def main(runtime=None):\n    record(runtime=runtime)", (), True),
    "keyword-only runtime": ("def main(*, runtime):\n    record(runtime=runtime)", (), True),
    "runtime after others": ("def main(testbed=None, *, runtime=None):\n    record(testbed, runtime=runtime)",
                             (None,), True),
    "var positional": ("def main(*args):\n    record(*args)", (), False),
    "var keyword": ("def main(**kwargs):\n    record(**kwargs)", (), False),
}


@pytest.mark.parametrize("source, args, gets_runtime", SIGNATURES.values(), ids=SIGNATURES.keys())
def test_main_is_called_by_its_declared_parameters(env, source, args, gets_runtime):
    job = env.job(RECORD + source)
    before = env.sections
    job.run()
    kwargs = {"runtime": env.runtime} if gets_runtime else {}
    assert env.events == START + [("main", args, kwargs)] + CLEAN_UP + FINISH
    main_call = env.events[len(START)]
    assert all(v is env.runtime for v in main_call[2].values())
    assert env.logs == env.head(job) + RunEnv.TAIL
    assert env.sections == before


OUTCOMES = {
    # name: (job file, handled as, check of the exception's text)
    "main raises": ("def main():\n    raise ValueError('boom {braces} %s')", "error",
                    "ValueError: boom {braces} %s"),
    "module code raises": ("raise LookupError('while loading')\ndef main():\n    record()", "error",
                           "LookupError: while loading"),
    "syntax error": ("def main(:\n    pass", "error", "SyntaxError"),
    "no main": ("x = 1", "error",
                "RuntimeError: Jobfile 'my_job' did not define main().\n"
                "Each jobfile must define a main() function as entry point"),
    "main with another parameter": ("def main(rt):\n    record(rt)", "error", "TypeError: main() missing 1"),
    "main interrupted": ("def main():\n    raise KeyboardInterrupt", "interrupt", None),
    "interrupted while loading": ("raise KeyboardInterrupt", "interrupt", None),
    "main exits": ("import sys\ndef main():\n    sys.exit(3)", "leave", SystemExit),
    "other base exception": ("def main():\n    raise GeneratorExit('gone')", "leave", GeneratorExit),
}


@pytest.mark.parametrize("source, kind, detail", OUTCOMES.values(), ids=OUTCOMES.keys())
def test_what_escapes_the_job_file(env, source, kind, detail):
    job = env.job(RECORD + source)
    if kind == "leave":
        with pytest.raises(detail):
            job.run()
        # Cleaned up, then gone: no reporter stop, no update, no post-job, no closing lines.
        assert env.events == START + CLEAN_UP
        assert env.logs == env.head(job)
        assert [title for title, _ in env.sections] == ["Brevin Report"]
        return

    job.run()
    assert env.events == START + CLEAN_UP + FINISH
    title, text = env.sections[0]
    if kind == "interrupt":
        assert (title, text) == ("Execution Interrupted", "Jobfile aborted due to Ctrl+C input")
        middle = [("WARNING", "Ctrl+C keyboard interrupt detected..."),
                  ("WARNING", "Aborting run & cleaning up as fast as possible...")]
    else:
        assert title == "!!! Exception Occurred !!!"
        prefix = "Caught error in jobfile '%s':\n\n" % job.file
        assert text.startswith(prefix) and detail in text[len(prefix):]
        middle = [("ERROR", text)]
    assert env.logs == env.head(job) + middle + RunEnv.TAIL
    assert [title for title, _ in env.sections] == [title, "Brevin Report"]


def test_error_text_comes_from_the_exception_being_handled(env, monkeypatch):
    seen = []

    def filter_exception(exc_type, value, tb):
        seen.append(((exc_type, value, tb), sys.exc_info(), traceback.format_exc()))
        return "TRACE {not a field}"

    monkeypatch.setattr(halvo.brevin.utils, "filter_exception", filter_exception)
    job = env.job(RECORD + "def main():\n    error = OSError('disk')\n    record(error)\n    raise error")
    job.run()
    raised = env.events[len(START)][1][0]
    (given, exc_info, formatted), = seen
    assert given == exc_info == (OSError, raised, raised.__traceback__)
    assert raised.__traceback__ is not None and "OSError: disk" in formatted
    assert env.sections[0] == ("!!! Exception Occurred !!!", "Caught error in jobfile '%s':\n\nTRACE {not a field}"
                               % job.file)
    assert sys.exc_info() == (None, None, None)


def test_pre_job_error_takes_the_short_path(env):
    env.plugin.fail_pre_job = True
    job = env.job(RECORD + "def main():\n    record()")
    env.runtime.reporter.tree = None
    job.run()
    # The job file is never loaded, nothing is cleaned up, no post-job stage.
    assert env.events == START + ["reporter.stop()", "details()"]
    assert env.logs == env.head(job) + RunEnv.TAIL
    assert [title for title, _ in env.sections] == ["Brevin Report"]
    assert job.starttime is None and job.results.total == 0


DANGLING_TEXT = ("The following dangling tasks have been found:\n"
                 "    - Task-1: /scripts/sleeper.py\n"
                 "    - Task-2: /scripts/other.py\n"
                 "\n"
                 "These tasks have been forcifully terminated. Did you forget to call task.wait()?")


def test_every_kind_of_section_in_order(env, patient_terminate):
    job = env.job(RECORD + """\
def main(runtime):
    runtime.job.report.contents.insert("Job's own", "kept", 0)
    record(__name__)
    tasks = runtime.tasks
    tasks.failed("A", "Traceback A {x}")
    tasks.spawn("Task-1", "/scripts/sleeper.py")
    tasks.failed("B", "Traceback B %s")
    tasks.spawn("Task-2", "/scripts/other.py")
    raise ValueError("main broke")
""")
    env.runtime.reporter.tree = None
    job.run()
    name = env.events[len(START)][1][0]
    assert name.startswith("halvo.brevin.jobs.")
    assert env.events[len(START) + 1:] == (["tasks.active", "tasks.active", "tasks.terminate", "tasks.errors"]
                                           + FINISH)
    sections = env.sections
    assert [title for title, _ in sections] == [
        "!!! Exception in Task - A !!!", "!!! Exception in Task - B !!!", "!!! Dangling Tasks Detected !!!",
        "!!! Exception Occurred !!!", "Job's own", "Brevin Report"]
    assert sections[0][1] == "Traceback A {x}" and sections[1][1] == "Traceback B %s"
    assert sections[2][1] == DANGLING_TEXT
    # Logged after the termination: every listed process has ended by then.
    levels = [entry for entry in env.logs if entry[0] == "ERROR"]
    assert levels == [("ERROR", sections[3][1]), ("ERROR", DANGLING_TEXT)]
    assert [t.exitcode for t in env.runtime.tasks.registered if t.pid] == [-signal.SIGTERM] * 2


NO_LISTING = ("The following dangling tasks have been found:\n"
              "\n"
              "These tasks have been forcifully terminated. Did you forget to call task.wait()?")


@pytest.mark.parametrize("waited_for, ends_after_the_check, text", [
    ((False, False), True, NO_LISTING),
    ((True, True), False, None),
    ((True, False), False, DANGLING_TEXT.replace("    - Task-1: /scripts/sleeper.py\n", "")),
], ids=["listing read again empty", "every task waited for", "one of two waited for"])
def test_dangling_section_left_out_only_when_every_listed_task_was_waited_for(env, patient_terminate, waited_for,
                                                                             ends_after_the_check, text):
    tasks = env.runtime.tasks
    read = type(tasks).active.fget

    class EndingAfterTheCheck(type(tasks)):
        @property
        def active(self):
            active = read(self)
            if self.events.count("tasks.active") == 1:  # the check: the tasks end right after it
                for task in active:
                    task.terminate()
                    task.join(30)
            return active

    if ends_after_the_check:
        tasks.__class__ = EndingAfterTheCheck
    # A task whose wait() the job file's end broke off carries the mark.
    job = env.job(RECORD + """\
def main(runtime):
    runtime.tasks.spawn("Task-1", "/scripts/sleeper.py")._waited_for = %r
    runtime.tasks.spawn("Task-2", "/scripts/other.py")._waited_for = %r
""" % waited_for)
    job.run()
    assert env.events.count("tasks.terminate") == 1
    assert dict(env.sections).get("!!! Dangling Tasks Detected !!!") == text
    assert [message for level, message in env.logs if level == "ERROR"] == ([text] if text else [])
    assert not any(task.is_alive() for task in tasks.registered)


def test_real_interrupt_with_a_task_left_running(env):
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("SIGINT is not turned into KeyboardInterrupt here")
    job = env.job(RECORD + """\
import os, signal, time

def main(runtime):
    runtime.tasks.spawn("Task-1", "/scripts/sleeper.py")
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
    record("not interrupted")
""")
    job.run()
    assert [title for title, _ in env.sections] == [
        "!!! Dangling Tasks Detected !!!", "Execution Interrupted", "Brevin Report"]
    assert env.logs == env.head(job) + [
        ("WARNING", "Ctrl+C keyboard interrupt detected..."),
        ("WARNING", "Aborting run & cleaning up as fast as possible..."),
        ("ERROR", env.sections[0][1]),
    ] + RunEnv.TAIL
    assert env.events[-len(FINISH):] == FINISH
    assert not env.runtime.tasks.registered[0].is_alive()


def test_exit_request_leaves_after_terminating_tasks(env):
    job = env.job(RECORD + """\
def main(runtime):
    runtime.tasks.spawn("Task-1", "/scripts/sleeper.py")
    runtime.tasks.failed("A", "trace A")
    raise SystemExit(4)
""")
    with pytest.raises(SystemExit) as exit_info:
        job.run()
    assert exit_info.value.code == 4
    assert env.events == START + ["tasks.active", "tasks.active", "tasks.terminate", "tasks.errors"]
    assert [title for title, _ in env.sections] == [
        "!!! Exception in Task - A !!!", "!!! Dangling Tasks Detected !!!", "Brevin Report"]
    assert env.logs == env.head(job) + [("ERROR", env.sections[1][1])]
    assert not env.runtime.tasks.registered[0].is_alive()


def test_error_in_clean_up_replaces_the_leaving_exception(env):
    job = env.job(RECORD + """\
def main(runtime):
    runtime.tasks.spawn("Task-1", "/scripts/sleeper.py")
    runtime.tasks.failed("A", "trace A")
    raise SystemExit(4)
""")
    env.runtime.tasks.terminate_error = RuntimeError("cannot terminate")
    with pytest.raises(RuntimeError, match="cannot terminate") as error:
        job.run()
    assert isinstance(error.value.__context__, SystemExit)
    # The rest of the clean-up and everything after it are skipped.
    assert env.events == START + ["tasks.active", "tasks.active", "tasks.terminate"]
    assert [title for title, _ in env.sections] == ["Brevin Report"]
    assert env.logs == env.head(job)


def test_error_inside_a_handler_leaves_after_the_clean_up(env):
    class Contents(type(env.runtime.mail_report.contents)):
        def insert(self, title, text, position):
            if title == "!!! Exception Occurred !!!":
                raise OSError("mail report is gone")
            super().insert(title, text, position)

    env.runtime.mail_report.contents = Contents(env.runtime.mail_report.contents)
    job = env.job(RECORD + """\
def main(runtime):
    runtime.tasks.failed("A", "trace A")
    raise ValueError("job broke")
""")
    with pytest.raises(OSError, match="mail report is gone") as error:
        job.run()
    assert isinstance(error.value.__context__, ValueError)
    assert env.events == START + CLEAN_UP
    assert [title for title, _ in env.sections] == ["!!! Exception in Task - A !!!", "Brevin Report"]
    assert [level for level, _ in env.logs] == ["INFO"] * 3 + ["ERROR"]


def test_results_are_copied_after_the_reporter_stops(env):
    from datetime import datetime
    from types import SimpleNamespace

    start, stop = datetime(2021, 3, 5, 14, 0), datetime(2021, 3, 5, 15, 0)
    env.runtime.reporter.tree = SimpleNamespace(summary={"passed": 2, "failed": 1}, starttime=start, stoptime=stop,
                                                runtime=3600.0)
    job = env.job(RECORD + "def main():\n    record()")
    job.run()
    assert env.events.index("reporter.stop()") < env.events.index("details()")
    assert (job.results.passed, job.results.failed, job.results.total) == (2, 1, 3)
    assert (job.starttime, job.stoptime, job.elapsedtime) == (start, stop, 3600.0)
