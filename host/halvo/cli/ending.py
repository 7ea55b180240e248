"""How a run ends: SIGTERM, Ctrl-C and exit requests out of the job file.

Each ends the run like the end of the job file: the task trees are ended, then
the usual end runs (post-job stages, result files, rerun file, archive, mail,
summary). A signal gives the exit status 128 + its number; an exit request
gives the README's status. A second signal while the run wraps up kills the
task trees at once and exits straight away, keeping every file already
written; the run's helper processes die with the job process.
"""
import logging
import os
import signal
import sys

SIGNALS = (signal.SIGINT, signal.SIGTERM)
logger = logging.getLogger("halvo.cli")


def signal_name(signum):
    return signal.Signals(signum).name


class RunEnding:
    """Installs the job process's handlers for SIGINT and SIGTERM while it lives
    and runs the job so that every way out of the job file gets the whole end."""

    def __init__(self, runtime, job):
        from halvo.brevin.job import MODULE_PREFIX
        from halvo.utils.import_utils.flex import FlexImporter

        self.runtime = runtime
        self.job = job
        self.signum = None
        self.exit_request = None
        self.wrapping_up = False
        self._job_pid = os.getpid()
        self._previous = {}
        self._prefix = MODULE_PREFIX
        self._loader_code = FlexImporter.load.__code__
        self._module_name = FlexImporter(MODULE_PREFIX).module_name(job.file)
        self._module_before = sys.modules.get(self._module_name)

    def __enter__(self):
        for signum in SIGNALS:
            self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        return False

    # ------------------------------------------------------------ the job

    def run_job(self):
        """`Job.run()`; an exit request or an interrupt that leaves it early gets
        the rest of its end here: job record closed, results updated, post-job stages."""
        try:
            self.job.run()
        except (SystemExit, KeyboardInterrupt) as leaving:
            self.wrapping_up = True
            if isinstance(leaving, SystemExit) and self.signum is None:
                self.exit_request = leaving
            self._finish_job()
        finally:
            self.wrapping_up = True
        contents = self.runtime.mail_report.contents
        if self.signum == signal.SIGTERM:
            contents.insert("Execution Terminated", "Jobfile terminated by SIGTERM", 0)
        elif self.signum == signal.SIGINT and "Execution Interrupted" not in contents:
            # The interrupt came before the job file ran: the run loop wrote nothing.
            contents.insert("Execution Interrupted", "Jobfile aborted due to Ctrl+C input", 0)

    def _finish_job(self):
        from halvo.brevin.plugins.stages import PluginStage

        job, runtime = self.job, self.runtime
        runtime.tasks.terminate()  # ended already unless the exit came before the job file
        if hasattr(job, "file_hash"):  # the job reporter started: close the job's record
            reporter = runtime.reporter.child()
            reporter.job = job
            reporter.stop()
        job.update_job()
        runtime.plugins.run(job, stage=PluginStage.post_job)

    # ------------------------------------------------------------ the outcome

    def exit_status(self, failed):
        if self.signum is not None:
            return 128 + self.signum
        code = self.exit_request.code if self.exit_request is not None else None
        if failed:
            return 1
        if code is None or isinstance(code, int):
            return code or 0
        return 1  # an exit message, as the interpreter treats it

    def closing_line(self):
        """The one line that says what ended the run, or None for a plain end."""
        if self.signum is not None:
            return "Run ended by %s: tasks terminated and the run wrapped up" % signal_name(self.signum)
        if self.exit_request is not None:
            code = self.exit_request.code
            if code is None or isinstance(code, int):
                return "Job file asked to exit with status %s" % (code or 0)
            return "Job file asked to exit: %s" % code
        return None

    # ------------------------------------------------------------ signals

    def _handle(self, signum, frame):
        if os.getpid() != self._job_pid:
            # A forked process before it set its own handling: it dies of the signal.
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        if self.signum is not None:
            self._end_at_once(signum)
        self.signum = signum
        logger.warning("%s received: ending the tasks and wrapping up the run "
                       "(a second signal ends it at once)", signal_name(signum))
        if not self._job_file_may_run(frame):
            return  # wrapping up already: the tasks were ended after the job file
        self.runtime.tasks.end_process_trees("signal", signum=signum)
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise SystemExit(128 + signum)

    def _job_file_may_run(self, frame):
        """True while the job file runs or is yet to run; False once it has ended."""
        if self.wrapping_up:
            return False
        while frame is not None:
            if frame.f_code is self._loader_code or frame.f_globals.get("__name__", "").startswith(self._prefix):
                return True
            frame = frame.f_back
        if not hasattr(self.job, "file_hash"):
            return True  # the job reporter starts right before the job file
        loaded = sys.modules.get(self._module_name) is not self._module_before
        failed_to_load = "!!! Exception Occurred !!!" in self.runtime.mail_report.contents
        return not (loaded or failed_to_load)

    def _end_at_once(self, signum):
        try:
            print("%s again: killing the tasks and ending the run at once" % signal_name(signum),
                  file=sys.stderr, flush=True)
            self.runtime.tasks.end_process_trees("signal", signum=signum, at_once=True)
        finally:
            logging.shutdown()
            os._exit(128 + signum)
