"""Housekeeping plugins: copies of the run's inputs and environment facts."""
import logging
import os
import shutil

import yaml

from halvo import configuration
from halvo.brevin.plugins.bases import BasePlugin

logger = logging.getLogger(__name__)


class CopyJobfileToVorlith(BasePlugin):
    def pre_job(self, job):
        shutil.copy2(job.file, os.path.join(self.runtime.directory, os.path.basename(job.file)))


class CopyManifestFileToVorlith(BasePlugin):
    def pre_job(self, job):
        manifest = getattr(self.runtime.args, "manifest", None)
        if manifest:
            shutil.copy2(manifest, os.path.join(self.runtime.directory, os.path.basename(manifest)))


class ArchiveConfigPlugin(BasePlugin):
    def pre_job(self, job):
        with open(os.path.join(self.runtime.directory, "halvo.configuration.yaml"), "w") as stream:
            yaml.safe_dump(configuration.as_dict(), stream, default_flow_style=False)


class EnvironmentDebugPlugin(BasePlugin):
    def pre_job(self, job):
        env = self.runtime.env
        logger.debug("user=%s host=%s python=%s-%s command=%s", env.user, env.host.name, env.python.name,
                     env.python.version, env.argv.all)
