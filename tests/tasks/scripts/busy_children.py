"""Keeps `alive` helpers running while it runs `runs` short commands, each with its
own exit status, then kills its helpers and collects them; writes to
`workdir`/result.json what `subprocess` saw: the statuses of the short commands
and of the helpers."""
import json
import os
import signal
import subprocess

from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def run_many(self, workdir, alive, runs):
        helpers = [subprocess.Popen(["sleep", "300"]) for _ in range(alive)]
        statuses = [subprocess.run(["sh", "-c", "exit %d" % (n % 7)]).returncode for n in range(runs)]
        for helper in helpers:
            helper.send_signal(signal.SIGKILL)
        result = {"statuses": statuses, "helpers": sorted({helper.wait() for helper in helpers})}
        with open(os.path.join(workdir, "result.json"), "w") as out:
            json.dump(result, out)
