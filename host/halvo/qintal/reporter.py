"""The harness's reporter: task and section records through the run's report client."""
import os

from halvo.log import managed_handlers


class OrvReporter:
    """Sends the records of one task; every section carries its slice of the task log.

    A slice is the byte range that the task log file grew by while the section
    ran. Without a report client nothing is sent; without a task log file the
    records carry no slice.
    """

    def __init__(self, client=None, vorlith_dir=None, task_id=None):
        self.client = client
        self.vorlith_dir = vorlith_dir
        self.task_id = task_id
        self._open = []  # (file, begin) of every open section, innermost last

    def start_task(self, testscript, name=None):
        fields = {"id": self.task_id, "name": name or os.path.basename(testscript), "testscript": testscript}
        logfile = managed_handlers.tasklog.opened()  # named only where it exists
        if logfile:
            fields["logfile"] = logfile
        self._send("start_task", **fields)

    def stop_task(self, result):
        self._send("stop_task", id=self.task_id, result=str(result))

    def start_section(self, id, type, name=None):
        logfile, begin = _log_position()
        self._open.append((logfile, begin))
        fields = {"id": id, "type": type, "name": name or id, "task_id": self.task_id}
        if logfile:
            fields["logs"] = {"file": logfile, "begin": begin}
        self._send("start_section", **fields)

    def stop_section(self, id, result):
        logfile, begin = self._open.pop()
        fields = {"id": id, "result": str(result)}
        if logfile:
            _, end = _log_position(logfile)
            fields["logs"] = {"file": logfile, "begin": begin, "size": max(0, end - begin)}
        self._send("stop_section", **fields)

    def _send(self, record, **fields):
        if self.client is not None:
            getattr(self.client, record)(**fields)


def _log_position(logfile=None):
    """(task log file, its size now) with everything logged so far written out;
    (None, 0) when there is no such file to point to."""
    handler = managed_handlers.tasklog
    logfile = logfile or handler.logfile
    if not logfile:
        return None, 0
    handler.flush()
    try:
        return logfile, os.path.getsize(logfile)
    except OSError:
        return None, 0
