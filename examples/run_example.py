"""Loads the compiled modules and dispatches one plugin stage with its error record."""
import logging

from halvo.brevin.main import BrevinRuntime
from halvo.brevin.plugins.bases import BasePlugin
from halvo.brevin.plugins.stages import PluginStage


class Greeter(BasePlugin):
    def pre_job(self, job):
        print("pre_job stage ran for", job)

    def post_job(self, job, reporter):
        raise RuntimeError("a post-job failure is recorded, not raised")


def main():
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    runtime = BrevinRuntime()
    try:
        runtime.plugins.load([Greeter])
        for stage in (PluginStage.pre_job, PluginStage.post_job):
            runtime.plugins.run("example-job", stage=stage)
            print("%s errors: %s" % (stage.value, runtime.plugins.has_errors(stage=stage)))
    finally:
        runtime.shutdown()


if __name__ == "__main__":
    main()
