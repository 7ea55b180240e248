"""Run-information component: the directory that holds one run's files."""
import datetime
import errno
import os

from halvo.reporter.journal import JOURNAL_FILE


class UnusableDirectory(OSError):
    """A directory the run must write to cannot be used: found before anything is made."""


# What a fresh run directory must take before the run starts in it: its first
# files (logs, copies of the inputs, the journal) need about this much room,
# and names this long beside the run's own path (the longest the run itself
# writes, a temporary copy of the extended clean file, has 41 bytes).
START_ROOM = 1 << 20
START_NAME = ".room-for-the-run".ljust(64, "-")


def _missing_dirs(path):
    """The folders that making `path` would make, innermost first."""
    missing = []
    probe = os.path.abspath(path)
    while not os.path.lexists(probe):
        missing.append(probe)
        probe = os.path.dirname(probe)
    return missing


def _try_room(directory):
    """Raises OSError when `directory` has not START_ROOM bytes of room for
    this process or its path leaves no room for the run's file names."""
    probe = os.path.join(directory, START_NAME)
    fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.posix_fallocate(fd, 0, START_ROOM)
    except OSError as error:
        if error.errno not in (errno.EOPNOTSUPP, errno.EINVAL):  # a file system that cannot tell
            raise
    finally:
        os.close(fd)
        os.unlink(probe)


def _unwritable(path):
    """Why `path` cannot be used (or made) as a directory this process writes to, or None."""
    probe = os.path.abspath(path)
    while not os.path.lexists(probe):
        probe = os.path.dirname(probe)
    if not os.path.isdir(probe):
        return "%s is not a directory" % probe
    if not os.access(probe, os.W_OK | os.X_OK):
        return "%s cannot be written" % probe
    return None


def run_directory_holding(path):
    """The run directory that `path` lies in, links followed, or None. A run
    directory is one that holds a report journal."""
    real = os.path.realpath(path)
    while True:
        if os.path.isfile(os.path.join(real, JOURNAL_FILE)):
            return real
        parent = os.path.dirname(real)
        if parent == real:
            return None
        real = parent


class Vorlith:
    """Owns the run-information directory of one run and its archive.

    The directories it will write are checked before it makes any: a folder
    that cannot be written, or an archive folder that leads into a run
    directory, is an UnusableDirectory error naming it.
    """

    def __init__(self, runtime, vorlith_dir=None, archive_dir=None, archive_file=None, no_archive=None,
                 runs_root=None):
        self.runtime = runtime
        args = runtime.args
        self.no_archive = bool(no_archive if no_archive is not None else getattr(args, "no_archive", False))
        root = runs_root or getattr(args, "runs_dir", None) or os.environ.get("HALVO_RUNS_DIR") or "runs"
        given = vorlith_dir or getattr(args, "vorlith_dir", None)
        parent = os.path.dirname(os.path.abspath(given)) if given else os.path.abspath(root)
        self.archive_dir = os.path.abspath(archive_dir or getattr(args, "archive_dir", None) or
                                           os.path.join(parent, "archive"))
        archive_folder = os.path.dirname(os.path.abspath(archive_file)) if archive_file else self.archive_dir
        what = "run directory" if given else "runs folder"
        self._check(given or root, what, None if self.no_archive else archive_folder)
        self.vorlith_dir = self._start_in(os.path.abspath(given) if given else None, root, what)
        if self.no_archive:
            self.archive_file = None
        else:
            self.archive_file = archive_file or os.path.join(
                self.archive_dir, os.path.basename(self.vorlith_dir) + ".zip")
        self.log_url = None

    @staticmethod
    def _check(run_place, what, archive_folder):
        problem = _unwritable(run_place)
        if problem:
            raise UnusableDirectory(errno.EACCES, "%s %s: %s" % (what, run_place, problem))
        if archive_folder is None:
            return
        problem = _unwritable(archive_folder)
        if problem:
            raise UnusableDirectory(errno.EACCES, "archive folder %s: %s" % (archive_folder, problem))
        holder = run_directory_holding(archive_folder)
        if holder:
            raise UnusableDirectory(errno.EEXIST, "archive folder %s leads into the run directory %s"
                                    % (archive_folder, holder))

    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        group = parser.add_argument_group("Run Information")
        form = (lambda dest: "-" + dest) if legacy_cli else (lambda dest: "--" + dest.replace("_", "-"))
        group.add_argument(form("runs_dir"), dest="runs_dir", metavar="DIR", default=None,
                           help="directory under which every run gets a directory of its own")
        group.add_argument(form("vorlith_dir"), dest="vorlith_dir", metavar="DIR", default=None,
                           help="use this run-information directory instead of a new one")
        group.add_argument(form("archive_dir"), dest="archive_dir", metavar="DIR", default=None,
                           help="directory that receives the run's zip archive")
        group.add_argument(form("no_archive"), dest="no_archive", action="store_true", default=False,
                           help="do not archive the run")
        return group  # subclasses add their options to this group

    def _start_in(self, given, root, what):
        """The run directory, made (`given`, else a fresh one under `root`)
        and found to have room for the run; else an UnusableDirectory error
        naming the folder and why, with nothing of it left made."""
        made = _missing_dirs(given or root)
        try:
            os.makedirs(given or root, exist_ok=True)
            directory = given
            if not given:
                directory = os.path.abspath(self._fresh_dir(root))
                made.insert(0, directory)
            _try_room(directory)
            return directory
        except OSError as error:
            for folder in made:
                try:
                    os.rmdir(folder)
                except OSError:
                    pass  # never made (a name too long), or no longer empty
            raise UnusableDirectory(error.errno, "%s %s: %s" % (what, given or os.path.abspath(root),
                                                                error.strerror or error)) from None

    @staticmethod
    def _fresh_dir(root):
        """Creates a directory no other run has: mkdir itself decides a race."""
        stamp = datetime.datetime.now().strftime("%Y%b%d_%H%M%S_%f")
        path = os.path.join(root, "run." + stamp)
        suffix = 0
        while True:
            try:
                os.mkdir(path)
                return path
            except FileExistsError:  # two runs in the same microsecond
                suffix += 1
                path = os.path.join(root, "run.%s.%d" % (stamp, suffix))

    def archive(self):
        """Zip the run directory into archive_file; returns its path or None.

        An archive that cannot be written raises OSError saying so in one line.
        """
        if self.no_archive or not self.archive_file:
            return None
        folder = os.path.dirname(self.archive_file)
        # Another run's job-name link may stand where the folder was.
        holder = run_directory_holding(folder)
        if holder:
            raise OSError(errno.EEXIST, "cannot write the archive %s: its folder leads into the run directory %s"
                          % (self.archive_file, holder))
        try:
            self._write_archive()
        except OSError as error:
            raise OSError(error.errno, "cannot write the archive %s: %s"
                          % (self.archive_file, error.strerror or error)) from error
        return self.archive_file

    def _write_archive(self):
        import zipfile  # loaded when first needed: a smaller job process forks faster

        from halvo.utils.encoding import utf8_text
        from halvo.utils.sig_handlers import requests

        os.makedirs(os.path.dirname(self.archive_file), exist_ok=True)
        partial = self.archive_file + ".part"
        try:
            # After a signal request the archive has what is left of the end's
            # deadline: the fastest compression.
            level = 1 if requests.made else None
            with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as archive:
                # Members sit at the top level: a later run reads rerun.results from here.
                base = self.vorlith_dir
                for folder, _, files in os.walk(self.vorlith_dir):
                    for name in sorted(files):
                        path = os.path.join(folder, name)
                        if os.path.islink(path) or not os.path.isfile(path):
                            continue
                        # A member's name is UTF-8 text: a file name of another encoding shows escaped.
                        archive.write(path, utf8_text(os.path.relpath(path, base)))
            os.replace(partial, self.archive_file)
        except BaseException:
            if os.path.exists(partial):
                os.unlink(partial)  # no half-written archive is left behind
            raise

    def cleanup(self):
        """Nothing to remove: the default directory stays for the user."""
