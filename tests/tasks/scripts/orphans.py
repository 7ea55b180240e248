"""A soak task that leaves `count` short-lived orphans (double-forked, in
sessions of their own) while its own subprocess child runs, then writes to
`workdir`/result.json how many of its children were zombies once the orphans
had ended, and the exit status that `subprocess` saw for its child."""
import json
import os
import subprocess
import time

from halvo import qintal


def children():
    found = {}
    for tid in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % tid) as listed:
            for word in listed.read().split():
                try:
                    with open("/proc/%s/stat" % word) as stat:
                        found[int(word)] = stat.read().rpartition(")")[2].split()[0]
                except FileNotFoundError:
                    pass
    return found


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def soak(self, workdir, count):
        own = subprocess.Popen(["sh", "-c", "read line; exit 7"], stdin=subprocess.PIPE)
        for _ in range(count):
            middle = os.fork()
            if middle == 0:
                os.setsid()
                if os.fork() == 0:
                    time.sleep(0.01)
                os._exit(0)
            os.waitpid(middle, 0)
        others = {}
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            others = {pid: state for pid, state in children().items() if pid != own.pid}
            if all(state == "Z" for state in others.values()):
                break
            time.sleep(0.05)
        own.stdin.close()
        result = {"zombies": len(others), "running": [pid for pid, s in others.items() if s != "Z"],
                  "code": own.wait()}
        with open(os.path.join(workdir, "result.json"), "w") as out:
            json.dump(result, out)
