"""Writes what each of its open descriptors is (as /proc/self/fd links read) to
`workdir`/descriptors, one per line."""
import os

from halvo import qintal


class CommonSetup(qintal.CommonSetup):
    @qintal.subsection
    def record(self, workdir):
        links = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                links.append(os.readlink("/proc/self/fd/" + fd))
            except OSError:
                pass  # the listing's own descriptor, closed meanwhile
        with open(os.path.join(workdir, "descriptors"), "w") as out:
            out.write("".join(link + "\n" for link in links))
