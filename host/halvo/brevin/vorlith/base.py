"""Run-information component: the directory that holds one run's files."""
import datetime
import os
import zipfile


class Vorlith:
    """Owns the run-information directory of one run and its archive."""

    def __init__(self, runtime, vorlith_dir=None, archive_dir=None, archive_file=None, no_archive=None,
                 runs_root=None):
        self.runtime = runtime
        args = runtime.args
        self.no_archive = bool(no_archive if no_archive is not None else getattr(args, "no_archive", False))
        root = runs_root or getattr(args, "runs_dir", None) or os.environ.get("HALVO_RUNS_DIR") or "runs"
        given = vorlith_dir or getattr(args, "vorlith_dir", None)
        if given:
            self.vorlith_dir = os.path.abspath(given)
            os.makedirs(self.vorlith_dir, exist_ok=True)
        else:
            self.vorlith_dir = os.path.abspath(self._fresh_dir(root))
        self.archive_dir = os.path.abspath(archive_dir or getattr(args, "archive_dir", None) or
                                           os.path.join(os.path.dirname(self.vorlith_dir), "archive"))
        if self.no_archive:
            self.archive_file = None
        else:
            self.archive_file = archive_file or os.path.join(
                self.archive_dir, os.path.basename(self.vorlith_dir) + ".zip")
        self.log_url = None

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

    @staticmethod
    def _fresh_dir(root):
        """Creates a directory no other run has: mkdir itself decides a race."""
        os.makedirs(root, exist_ok=True)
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
        """Zip the run directory into archive_file; returns its path or None."""
        if self.no_archive or not self.archive_file:
            return None
        os.makedirs(os.path.dirname(self.archive_file), exist_ok=True)
        partial = self.archive_file + ".part"
        try:
            with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
                # Members sit at the top level: a later run reads rerun.results from here.
                base = self.vorlith_dir
                for folder, _, files in os.walk(self.vorlith_dir):
                    for name in sorted(files):
                        path = os.path.join(folder, name)
                        if os.path.islink(path) or not os.path.isfile(path):
                            continue
                        archive.write(path, os.path.relpath(path, base))
            os.replace(partial, self.archive_file)
        except BaseException:
            if os.path.exists(partial):
                os.unlink(partial)  # no half-written archive is left behind
            raise
        return self.archive_file

    def cleanup(self):
        """Nothing to remove: the default directory stays for the user."""
