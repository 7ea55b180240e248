"""Command line: `halvo run job JOBFILE [options]` and the legacy `brevin JOBFILE [options]`.

Exit status: 0 when every task passed, 1 when a task failed, errored, aborted or
was blocked (or the job itself broke, or a report asked for could not be
written), 2 for a command-line error; `n` for a job file's sys.exit(n) when
nothing failed; 128 + the signal for SIGTERM, Ctrl-C and SIGHUP (halvo.cli.ending).
"""
import sys

if __name__ == "__main__":  # `python -m halvo.cli.main`: the command, entered as the installed one is
    from halvo.cli.launch import halvo
    halvo()

import argparse
import importlib
import logging
import os
import re

import yaml

from halvo import configuration
from halvo.cli.ending import BEFORE_THE_RUN, CommandRequests, RunEnding, leave, say_last, signal_name
# The screen's fork handler gives every process the run forks (a task) fresh standard streams.
from halvo.log import managed_handlers, screen
from halvo.utils import reserve
from halvo.utils.dicts import recursive_update
from halvo.utils.yaml import yaml_problem

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
FAILING = {"failed", "errored", "aborted", "blocked"}
COMPONENTS = ("vorlith", "reporter", "mailbot", "job")
# Plugins that write a file of the run (the reports only when the command line
# asks for them): when one fails, the file is missing, and the run says so.
REQUESTED_REPORTS = {"TolviPlugin": "JUnit report", "PagrivelPlugin": "HTML log page",
                     "RerunPlugin": "rerun.results"}
# The last line of a plugin's error when a file of the run could not be written,
# or when the end's deadline after a signal request left a report no time.
CANNOT_WRITE = re.compile(r"^OSError: \[Errno \d+\] cannot write .+: (.+)$|^\S*EndDeadline: (.+)$")
logger = logging.getLogger("halvo.cli")


class UsageError(Exception):
    """A problem with what the user asked for, reported before anything runs."""


def load_configuration(override_file):
    from halvo.brevin.config.defaults import DEFAULT_CONFIGURATION

    config = yaml.safe_load(DEFAULT_CONFIGURATION)
    if override_file:
        try:
            with open(override_file, encoding="utf-8") as stream:
                override = yaml.safe_load(stream) or {}
        except OSError as error:
            raise UsageError("cannot read configuration file '%s': %s" % (override_file, error.strerror))
        except yaml.YAMLError as error:
            raise UsageError("configuration file '%s' is not valid YAML: %s" % (override_file, yaml_problem(error)))
        if not isinstance(override, dict):
            raise UsageError("configuration file '%s' must hold a mapping" % override_file)
        recursive_update(config, override)
    return config


def load_class(dotted, what):
    module_name, _, class_name = dotted.rpartition(".")
    try:
        return getattr(importlib.import_module(module_name), class_name)
    except (ImportError, AttributeError) as error:
        raise UsageError("cannot load %s '%s': %s" % (what, dotted, error))


def plugin_classes(config):
    """Enabled plugins in run order."""
    rows = [(name, row) for name, row in (config.get("plugins") or {}).items() if row and row.get("enabled")]
    rows.sort(key=lambda item: item[1].get("order", 0))
    return [load_class("%s.%s" % (row["module"], name), "plugin") for name, row in rows]


def component_classes(config):
    components = config.get("components") or {}
    missing = [name for name in COMPONENTS if not (components.get(name) or {}).get("class")]
    if missing:
        raise UsageError("configuration names no class for component(s): %s" % ", ".join(missing))
    return {name: load_class(components[name]["class"], "component") for name in COMPONENTS}


def mailbot_options(config):
    """The configured mail server and sender domain, as the mail bot's keywords."""
    from halvo.utils.email import mail_settings

    try:
        return mail_settings(config.get("email"))
    except ValueError as error:
        raise UsageError("configuration: %s" % error)


def build_parser(prog, legacy_cli, classes):
    parser = argparse.ArgumentParser(prog=prog, description="Run a halvo job file with brevin.")
    parser.add_argument("-loglevel" if legacy_cli else "--loglevel", dest="loglevel", default="INFO",
                        choices=["DEBUG", "INFO", "WARNING", "ERROR"], help="screen log level")
    for cls in classes:
        hook = getattr(cls, "configure_parser", None)
        if hook is not None:
            hook(parser, legacy_cli=legacy_cli)
    return parser


def configuration_option(argv, legacy_cli):
    probe = argparse.ArgumentParser(add_help=False)
    probe.add_argument("-halvo_configuration" if legacy_cli else "--halvo-configuration", dest="config")
    # As in the full parser: -h is help, not a short form of -halvo_configuration.
    probe.add_argument("-h", "--help", action="store_true")
    known, _ = probe.parse_known_args(argv)
    return known.config


def setup_logging(directory, level):
    from halvo.brevin.job import MODULE_PREFIX

    screen.guard()  # a reader that stalls never holds up the run
    # The run's handlers sit above the root logger, whatever a job file or a script does to it.
    managed_handlers.own_logging(MODULE_PREFIX.rstrip("."))
    top = managed_handlers.top
    logging.getLogger().setLevel(logging.DEBUG)
    top.setLevel(logging.DEBUG)
    managed_handlers.screen.setLevel(level)
    top.addHandler(managed_handlers.screen)
    # Until a log plugin re-points it, every process of the run logs into one file.
    managed_handlers.tasklog.changeFile(os.path.join(directory, "console.log"))
    managed_handlers.tasklog.enableForked()
    top.addHandler(managed_handlers.tasklog)


def check_testbed_file(args):
    """A testbed file that cannot be read or loaded is found before the run starts."""
    from halvo.topology import loader

    path = getattr(args, "testbed_file", None)
    if not path:
        return
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise UsageError("cannot read testbed file '%s': %s" % (path, error.strerror or error)) from None
    try:
        loader.load(path)
    except loader.TestbedError as error:
        raise UsageError(str(error)) from None


def unwritten_reports(runtime):
    """'<report> (<its error>)' for every requested report that could not be written."""
    from halvo.brevin.plugins.stages import PluginStage

    missing = []
    for plugin in runtime.plugins:
        report = REQUESTED_REPORTS.get(type(plugin).__name__)
        if report and plugin.has_errors(stage=PluginStage.post_job):
            lines = str(plugin.errors.get(plugin.fmt_stage_name(PluginStage.post_job))).strip().splitlines()
            why = lines[-1] if lines else "failed"
            # A file that could not be written: its cause alone, as for the report files.
            written = CANNOT_WRITE.search(why)
            missing.append("%s (%s)" % (report, (written.group(1) or written.group(2)) if written else why))
    return missing


def not_started(tasks):
    """Registered tasks that never started (refused, or never asked to): they never pass."""
    return [task for task in tasks if task.pid is None]


def run_failed(runtime, tasks, mailbot):
    """`tasks`: the one list that the summary counts too (a thread the job file
    left running may still register a refused task while the run ends)."""
    from halvo.brevin.plugins.stages import PluginStage

    results = {str(task.result) for task in tasks if task.pid is not None}
    # A task process that died before storing a result still reads Passed.
    crashed = any(task.exitcode not in (0, None) for task in tasks)
    broken_sections = [title for title in runtime.mail_report.contents
                       if title.startswith("!!! ") or title == "Execution Interrupted"]
    return bool(results & FAILING or crashed or not_started(tasks) or runtime.tasks.errors or broken_sections
                or mailbot.caught_exception or runtime.plugins.has_errors(stage=PluginStage.pre_job)
                or unwritten_reports(runtime))


def summary_line(tasks):
    counts = {}
    for task in tasks:
        if task.pid is not None:
            counts[str(task.result)] = counts.get(str(task.result), 0) + 1
    parts = ["%d %s" % (n, name) for name, n in sorted(counts.items())]
    unstarted = len(not_started(tasks))
    if unstarted:
        parts.append("%d not started" % unstarted)
    text = ", ".join(parts) or "no tasks"
    unfinished = ["%s (%s)" % (task.taskid, task.unfinished) for task in tasks
                  if getattr(task, "unfinished", None)]
    if unfinished:
        text += "; did not finish: %s" % ", ".join(unfinished)
    ended_badly = [str(task.taskid) for task in tasks
                   if task.exitcode not in (0, None) and not getattr(task, "unfinished", None)]
    if ended_badly:
        text += "; process ended abnormally: %s" % ", ".join(ended_badly)
    # Processes the run could not end (stuck in the kernel): they may still run.
    left = ["%s (pid %d)" % (task.taskid, task.pid) for task in tasks if getattr(task, "left_behind", False)]
    if left:
        text += "; process left behind: %s" % ", ".join(left)
    return "Tasks: %d (%s)" % (len(tasks), text)


def ended_early(lost):
    """What the summary and the mail say of a helper process the run lost."""
    return ("Run ended early: %s; no task was started after that, and the results of the tasks started before "
            "are kept" % lost)


def mail_ended_early(runtime, lost):
    """The mail's first section says it too, and which tasks ran when the report
    server was lost: what they reported from then on is missing."""
    text = ended_early(lost)
    client = getattr(runtime.reporter, "client", None)
    if getattr(client, "lost", None):
        tasks = ", ".join(str(taskid) for taskid in client.incomplete) or "none"
        text += ".\nTasks whose results may be incomplete (their outcome is kept; testcases they reported " \
                "after the loss are missing): %s" % tasks
    # Filled like every mail text: braces of a path or a task id stay as they are.
    runtime.mail_report.contents.insert("Run Ended Early", text.replace("{", "{{").replace("}", "}}"), 0)


def records_not_kept(runtime):
    """Why the report journal could not keep every record (no room, a read-only
    disk), or None: the reports lack what came after, the tasks' results stand."""
    return getattr(getattr(runtime.reporter, "client", None), "not_kept", None)


def mail_not_kept(runtime, why):
    """The mail's first section says so, with each task's own result: its counts
    come from the reports, which lack what came after."""
    results = "".join("\n    - %s: %s" % (task.taskid, task.result) for task in runtime.tasks if task.pid is not None)
    text = ("The report journal could not be written (%s): the counts of this mail and the report files lack "
            "what was reported from then on. Each task's own result:%s" % (why, results or " no task ran"))
    runtime.mail_report.contents.insert("Records Not Kept", text.replace("{", "{{").replace("}", "}}"), 0)


def stop_reporter(reporter):
    """The report component's stop (results.json, ResultsReport.xml, client and
    server released), which a full disk must not turn into the end of the run:
    gives '<file> (<why>)' for each report file that could not be written."""
    try:
        reporter.stop()
    except Exception as error:
        logger.debug("The report component did not stop cleanly", exc_info=True)
        if not getattr(reporter.client, "unwritten", None):
            logger.warning("The report component did not stop cleanly: %s", error)
    unwritten = (getattr(reporter.client, "unwritten", None) or {}).items()
    # results.json first, whichever the end tried first
    return ["%s (%s)" % item for item in sorted(unwritten, key=lambda item: item[0] != "results.json")]


def _identity(path):
    try:
        stat = os.stat(path)
    except OSError:
        return None
    return stat.st_dev, stat.st_ino, stat.st_mtime_ns, stat.st_size


class RunFiles:
    """The files a user opens after a run, each named once this run has written
    it: a run directory or a report folder given again may hold an earlier
    run's, so what each path held before the run is noted first."""

    def __init__(self, runtime, job):
        from halvo.reporter.files import RESULTS_FILE

        directory, args = runtime.directory, runtime.args
        # Folders the report plugins copy into when their options name one.
        tolvi_copies = [value for value in (getattr(args, "tolvi", None), getattr(args, "tolvi_directory", None))
                        if isinstance(value, str)]
        page_copies = [args.pagrivel] if isinstance(getattr(args, "pagrivel", None), str) else []
        page = "TaskLog.%s.html" % job.name
        self.files = [(what, self._paths(name, [directory] + copies)) for what, name, copies in (
            ("Results", RESULTS_FILE, []), ("Rerun file", "rerun.results", []),
            ("JUnit report", "tolvi.xml", tolvi_copies), ("HTML summary", "report.html", tolvi_copies),
            ("HTML log page", page, page_copies))]
        self.before = {path: _identity(path) for _, paths in self.files for path in paths}

    @staticmethod
    def _paths(name, folders):
        paths = []
        for folder in folders:
            path = os.path.abspath(os.path.join(folder, name))
            if path not in paths:
                paths.append(path)
        return paths

    def lines(self):
        """'<what>: <path>[, <copy>]' for every file this run wrote that is still there."""
        for what, paths in self.files:
            written = [path for path in paths if _identity(path) not in (None, self.before[path])]
            if written:
                yield "%s: %s" % (what, ", ".join(written))


def run_job(argv, prog, legacy_cli):
    with CommandRequests() as command:
        try:
            command.take()  # a request of the command's first moments ends it here
            status = _start_run(argv, prog, legacy_cli, command)
        except (KeyboardInterrupt, SystemExit):
            if not command.left_start_up:
                raise
            say(BEFORE_THE_RUN % (prog, signal_name(command.signum)), sys.stderr)
            status = 128 + command.signum
        return command.final_status(status)


def say(line, stream=None):
    """A line on the screen; a terminal that is gone (SIGHUP) or a closed
    pipe must not stop the end of the run."""
    try:
        print(line, file=stream or sys.stdout)
    except (OSError, ValueError):
        pass


def _start_run(argv, prog, legacy_cli, command):
    try:
        config = load_configuration(configuration_option(argv, legacy_cli))
        components = component_classes(config)
        plugins = plugin_classes(config)
        mail_options = mailbot_options(config)
    except UsageError as error:
        print("%s: error: %s" % (prog, error), file=sys.stderr)
        return EXIT_USAGE
    configuration.load(config)

    parser = build_parser(prog, legacy_cli, list(components.values()) + plugins)
    args = parser.parse_args(argv)
    sys.argv = [prog] + list(argv)  # plugins take their own options out of this

    try:
        return _run(components, plugins, args, parser, legacy_cli, mail_options, command)
    except UsageError as error:
        print("%s: error: %s" % (prog, error), file=sys.stderr)
        return EXIT_USAGE


def _run(components, plugins, args, parser, legacy_cli, mail_options, command):
    from halvo.brevin.main import BrevinRuntime
    from halvo.brevin.tasks import TaskManager
    from halvo.brevin.email import TextEmailReport

    from halvo.brevin.vorlith.base import UnusableDirectory

    runtime = BrevinRuntime(args=args, parser=parser, legacy_cli=legacy_cli).activate()
    job = components["job"](runtime)  # checks the job file before anything is created
    check_testbed_file(args)
    command.keep()  # the run directory is made from here on: a request waits for the whole end
    try:
        runtime.vorlith = components["vorlith"](runtime)  # checks its folders before it makes any
    except UnusableDirectory as error:
        raise UsageError(error.strerror) from None
    runtime.directory = runtime.vorlith.vorlith_dir
    runtime.archive = runtime.vorlith.archive_file
    setup_logging(runtime.directory, args.loglevel)
    runtime.tasks = TaskManager(runtime)
    runtime.mail_report = TextEmailReport(runtime)
    runtime.reporter = components["reporter"](runtime)
    mailbot = components["mailbot"](runtime, **mail_options)
    files = RunFiles(runtime, job)
    runtime.reporter.start()
    with RunEnding(runtime, job) as ending:
        try:
            runtime.plugins.load(plugins)
            reserve.hold()  # for the end, whatever the job file's tasks take
            runtime.job = job
            lost = None
            # The mail is held on leaving the block, then built and sent once
            # the files and the archive are written.
            mailbot.hold_mail = True
            with mailbot:
                ending.run_job()
                lost = runtime.lost_helper()
                if lost:
                    mail_ended_early(runtime, lost)
                not_kept = records_not_kept(runtime)
                if not_kept:
                    mail_not_kept(runtime, not_kept)
            lost = lost or runtime.lost_helper()  # the crash mail went out instead
            tasks = list(runtime.tasks)
            failed = run_failed(runtime, tasks, mailbot) or bool(lost)
            summary = summary_line(tasks)
            not_written = unwritten_reports(runtime)
        finally:
            # Each step of the end runs whatever became of the ones before (a
            # full disk fails some): every failure is one line at the end.
            ending.wrapping_up = True
            ending.take_request()
            reports_unwritten = stop_reporter(runtime.reporter)
            runtime.shutdown()
            screen.log_dropped()  # without a job log plugin: the console log
            managed_handlers.top.removeHandler(managed_handlers.tasklog)
            managed_handlers.tasklog.changeFile(None)
        not_written = reports_unwritten + not_written
        not_kept = records_not_kept(runtime)
        try:
            archive = runtime.vorlith.archive()
        except OSError as error:
            archive, archive_unwritten = None, error.strerror or str(error)
        else:
            archive_unwritten = None
        # The mail, built now, names the archive only once it is written.
        runtime.archive = archive or (archive_unwritten and "not written (%s)" % archive_unwritten)
        runtime.vorlith.cleanup()
        mailbot.send_held()
        ending.take_request()
        say("Run directory: %s" % runtime.directory)
        if archive:  # named only once it is written
            say("Archive: %s" % archive)
        for line in files.lines():
            say(line)
        say(summary)
        for line in not_written:
            say("Not written: %s" % line)
        if not_kept:
            say("Journal incomplete: report records not kept (%s)" % not_kept)
        unwritten_logs = managed_handlers.UNWRITTEN_LOGS.line()
        if unwritten_logs:
            say(unwritten_logs, sys.stderr)
        # The last lines, after what the run's exit handlers print; with a log
        # viewer kept alive the runner turns into the viewer there: now.
        keepalive = getattr(runtime.args, "liveview_keepalive", False) is True
        for line in (lost and ended_early(lost), archive_unwritten and "Archive not written: %s" % archive_unwritten,
                     ending.closing_line()):
            if line:
                if keepalive:
                    say(line, sys.stderr)
                else:
                    say_last(line)
        return ending.exit_status(failed or bool(not_written or archive_unwritten or not_kept))


def own_command_on_path():
    """The run starts `halvo` from the search path (the live log viewer): an
    installed command called by its full path puts its own directory first."""
    folder = os.path.dirname(os.path.abspath(sys.argv[0]))
    program = os.path.join(folder, "halvo")
    if os.path.isfile(sys.argv[0]) and os.path.isfile(program) and os.access(program, os.X_OK):
        os.environ["PATH"] = folder + os.pathsep + os.environ.get("PATH", "")


# Each command, the one thing it does, and its usage.
COMMANDS = {"run": ("job", "halvo run job JOBFILE [options]"),
            "logs": ("view", "halvo logs view [DIR] [options]")}


def command_parser(prog, choices, usage, **keywords):
    """A parser for one word of the command: usage errors name every choice."""
    parser = argparse.ArgumentParser(prog=prog, usage=usage, **keywords)
    parser.add_argument("command", choices=choices, metavar="{%s}" % ",".join(choices), help="what to do")
    return parser


def usage_or_help(parser, choices, argv):
    """Help (exit 0) for -h or --help, else usage and the missing word (exit 2)."""
    if argv[:1] in (["-h"], ["--help"]):
        parser.print_help()
        return EXIT_OK
    parser.print_usage(sys.stderr)
    print("%s: error: name a command: %s" % (parser.prog, ", ".join(choices)), file=sys.stderr)
    return EXIT_USAGE


def main(argv=None):
    """`halvo run job JOBFILE [options]` and `halvo logs view [DIR] [options]`."""
    if argv is None:
        own_command_on_path()
    argv = list(sys.argv[1:] if argv is None else argv)
    top = command_parser(
        "halvo", list(COMMANDS), "\n       ".join(usage for _, usage in COMMANDS.values()),
        description="halvo command line", formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="commands:\n"
               "  run job JOBFILE    run a job file (halvo run job --help lists its options)\n"
               "  logs view [DIR]    serve a run's log files over HTTP, by default the newest run's\n"
               "                     (halvo logs view --help lists its options)")
    if not argv or argv[0] in ("-h", "--help"):
        return usage_or_help(top, list(COMMANDS), argv)
    command = top.parse_args(argv[:1]).command
    what, usage = COMMANDS[command]
    second = command_parser("halvo " + command, [what], usage,
                            epilog="halvo %s %s --help lists its options" % (command, what))
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        return usage_or_help(second, [what], argv[1:])
    second.parse_args(argv[1:2])
    if command == "logs":
        from halvo.cli.logs import view_main
        return view_main(argv[2:])
    return run_job(argv[2:], "halvo run job", os.environ.get("HALVO_CLI_STYLE") == "legacy")


def legacy_main(argv=None):
    """`brevin JOBFILE [options]`: the one-dash option forms."""
    if argv is None:
        own_command_on_path()
    argv = list(sys.argv[1:] if argv is None else argv)
    return run_job(argv, "brevin", True)


def _exit(code):
    sys.stdout.flush()
    leave(code)
