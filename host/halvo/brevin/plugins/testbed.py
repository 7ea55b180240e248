"""Loads the job's testbed from the file given on the command line."""
from halvo.brevin.plugins.bases import BasePlugin
from halvo.topology import loader


class TestbedPlugin(BasePlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        group = parser.add_argument_group("Testbed")
        group.add_argument("-testbed_file" if legacy_cli else "--testbed-file", dest="testbed_file",
                           metavar="FILE", default=None, help="testbed YAML file of the devices under test")
        return parser

    def pre_job(self, job):
        path = getattr(self.args, "testbed_file", None) if hasattr(self, "args") else None
        path = path or getattr(self.runtime.args, "testbed_file", None)
        if path:
            job.testbed = loader.load(path)
            job.testbed_file = path
