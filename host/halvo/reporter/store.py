"""What the report server keeps of a run: a tree of contexts built from records.

Nesting rule: every sending process has its own stack of open contexts. A start
nests under that process's innermost open context; with none open, under the
task named by its ``task_id`` field, else under the test suite. ``start_task``
pushes the task itself.

Tasks: a task entry is made on the first record that names its id and belongs
to the process that sent it. Ids need not be unique: a record from another task
process that names an id already taken gets an entry of its own, in run order.
Such a second entry keeps the task id as its ``id``; its ``fullid``, which is
also the prefix of its sections' fullids, is the id followed by "#2" (then
"#3", ...), so nothing of one task is merged into another.
"""
import datetime
import json

RESULT_NAMES = ("passed", "passx", "failed", "aborted", "blocked", "skipped", "errored")
# A testcase or task that never reported its result did not finish: counting it
# as passed would report a failure as success.
UNREPORTED = "errored"


def _time(text):
    if text:
        try:
            return datetime.datetime.fromisoformat(text)
        except (TypeError, ValueError):
            pass
    return datetime.datetime.now()


def _iso(value):
    return value.isoformat() if value is not None else None


class Node:
    __slots__ = ("kind", "id", "type", "fullid", "prefix", "fields", "starttime", "stoptime",
                 "extra", "details", "children", "owner", "released")

    def __init__(self, kind, id=None, type=None, parent=None, time=None, fullid=None):
        self.kind = kind
        self.id = id
        self.type = type
        self.fields = {}
        self.starttime = time
        self.stoptime = None
        self.extra = {}
        self.details = []
        self.children = []
        self.owner = None  # tasks: the process that reports it
        self.released = False  # tasks: that process has gone
        # Plugin contexts are no part of the id path of what nests in them.
        parent_id = parent.prefix if parent is not None else None
        if fullid is not None:
            self.fullid = fullid
        elif parent_id is None or id is None or id.startswith(parent_id + "."):
            self.fullid = id
        else:
            self.fullid = "%s.%s" % (parent_id, id)
        self.prefix = parent_id if kind == "plugin" else self.fullid
        if parent is not None:
            parent.children.append(self)

    @property
    def open(self):
        return self.starttime is not None and self.stoptime is None

    def close(self, time):
        if self.stoptime is None:
            self.stoptime = time

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def to_json(self):
        data = dict(self.fields)
        runtime = None
        if self.starttime is not None and self.stoptime is not None:
            runtime = (self.stoptime - self.starttime).total_seconds()
        if self.id is not None:
            data.update(id=self.id, fullid=self.fullid)
        data.update(
            kind=self.kind,
            starttime=_iso(self.starttime),
            stoptime=_iso(self.stoptime),
            runtime=runtime,
            extra=dict(self.extra),
            details=list(self.details),
            sections=[c.to_json() for c in self.children if c.kind == "section"],
            plugins=[c.to_json() for c in self.children if c.kind == "plugin"],
        )
        if self.type is not None:
            data["type"] = self.type
        if self.kind != "testsuite" and not data.get("name"):
            data["name"] = self.id
        if self.kind == "task":
            data.setdefault("testscript", None)
            data.setdefault("logfile", None)
        if self.kind in ("task", "section"):
            data.setdefault("result", None)
        return data


def result_name(value):
    text = str(value).lower() if value is not None else ""
    return text if text in RESULT_NAMES else UNREPORTED


def summarize(tasks):
    """Counts by result over the JSON tasks: each task's testcases (sections of
    type "TestCase" directly under it), or the task's own result when it
    reported no testcase."""
    counts = dict.fromkeys(RESULT_NAMES, 0)
    for task in tasks:
        cases = [s for s in task["sections"] if str(s.get("type", "")).lower() == "testcase"]
        for item in cases or [task]:
            counts[result_name(item.get("result"))] += 1
    total = sum(counts.values())
    counts["total"] = total
    counts["success_rate"] = (counts["passed"] + counts["passx"]) * 100.0 / total if total else 0.0
    return counts


class Store:
    RECORDS = ("start_testsuite", "stop_testsuite", "stop_open_contexts", "start_task", "stop_task", "end_task",
               "start_plugin", "stop_plugin", "start_section", "stop_section", "add_detail",
               "add_extra", "add_testsuite_extra")

    # Records that change only the test suite's own entry, not its tasks.
    SUITE_RECORDS = ("start_testsuite", "stop_testsuite", "add_testsuite_extra")

    def __init__(self):
        self.suite = Node("testsuite")
        self.tasks = []
        self.by_id = {}  # task id -> its entries, in run order
        self.stacks = {}
        self.last_task = {}
        # Versions: the whole tree's and its tasks'; each view is built once per version.
        self.version = 0
        self.tasks_version = 0
        self._views = {}

    # ------------------------------------------------------------ helpers

    def _new_task(self, task_id, owner):
        entries = self.by_id.setdefault(task_id, [])
        fullid = task_id if not entries else "%s#%d" % (task_id, len(entries) + 1)
        task = Node("task", id=task_id, fullid=fullid)
        task.owner = owner
        entries.append(task)
        self.tasks.append(task)
        return task

    def _owned_task(self, task_id, owner):
        """The latest entry of the id that belongs to the process, or None."""
        for task in reversed(self.by_id.get(task_id, ())):
            if task.owner == owner:
                return task
        return None

    def _task(self, pid, task_id):
        task_id = str(task_id)
        entries = self.by_id.get(task_id)
        task = entries[-1] if entries else None
        if task is None or (task.owner is not None and (task.owner != pid or task.released)):
            task = self._new_task(task_id, pid)
        task.owner = pid
        self.last_task[pid] = task
        return task

    def _parent(self, pid, task_id):
        stack = self.stacks.get(pid)
        if stack:
            return stack[-1]
        if task_id is not None:
            return self._task(pid, task_id)
        return self.suite

    def _target(self, pid):
        # Extras and details of a process with nothing open belong to the task
        # it last worked on (a task process after its harness ended).
        stack = self.stacks.get(pid)
        if stack:
            return stack[-1]
        return self.last_task.get(pid, self.suite)

    def _close_down_to(self, pid, node, time):
        """Close `node` and whatever the process opened above it; False if not open there."""
        stack = self.stacks.get(pid, [])
        if node not in stack:
            return False
        while stack:
            top = stack.pop()
            top.close(time)
            if top is node:
                break
        return True

    def _push(self, pid, node):
        self.stacks.setdefault(pid, []).append(node)

    def forget(self, pid):
        """The process has gone: its stack must not be inherited by a reused pid."""
        self.stacks.pop(pid, None)
        task = self.last_task.pop(pid, None)
        if task is not None:
            task.released = True

    # ------------------------------------------------------------ records

    def record(self, op, pid, time, fields):
        if op not in self.RECORDS:
            raise ValueError("unknown record %r" % op)
        self.version += 1
        if op not in self.SUITE_RECORDS:
            self.tasks_version += 1
        return getattr(self, op)(pid, _time(time), dict(fields or {}))

    def start_testsuite(self, pid, time, fields):
        self.suite.fields.update(fields)
        self.suite.starttime = time
        self.suite.stoptime = None

    def stop_testsuite(self, pid, time, fields):
        self.suite.fields.update(fields)
        self.suite.close(time)

    def stop_open_contexts(self, pid, time, fields):
        for stack in self.stacks.values():
            stack.clear()
        for root in [self.suite] + self.tasks:
            for node in root.walk():
                if node.open:
                    node.close(time)

    def start_task(self, pid, time, fields):
        task = self._task(pid, fields.pop("id"))
        task.fields.update(fields)
        task.starttime = time
        task.stoptime = None
        self._push(pid, task)

    def stop_task(self, pid, time, fields):
        task = self._task(pid, fields.pop("id"))
        task.fields.update(fields)
        if not self._close_down_to(pid, task, time):
            task.close(time)

    def end_task(self, pid, time, fields):
        """The job process's word on a task whose process ended without its result.

        The entry of the task process `pid` gets `result` and `reason`; so do
        its sections still open, and everything open in it is closed now.
        """
        task_id, owner = str(fields.pop("id")), fields.pop("pid")
        task = self._owned_task(task_id, owner) or self._new_task(task_id, owner)
        task.released = True
        self.stacks.pop(owner, None)
        task.fields.update(fields)
        for node in task.walk():
            if node.kind == "section" and node.open:
                node.fields.update(fields)
            if node.open or node.stoptime is None:
                node.close(time)

    def start_plugin(self, pid, time, fields):
        parent = self._parent(pid, fields.get("task_id"))
        node = Node("plugin", id=str(fields.get("id")), type=fields.get("type"), parent=parent, time=time)
        node.fields.update(fields)
        self._push(pid, node)

    def stop_plugin(self, pid, time, fields):
        for node in reversed(self.stacks.get(pid, [])):
            if node.kind == "plugin":
                node.fields.update(fields)
                self._close_down_to(pid, node, time)
                return None
        return "no open plugin context; record ignored"

    def start_section(self, pid, time, fields):
        parent = self._parent(pid, fields.get("task_id"))
        node = Node("section", id=str(fields.pop("id")), type=fields.pop("type"), parent=parent, time=time)
        node.fields.update(fields)
        self._push(pid, node)

    def stop_section(self, pid, time, fields):
        section_id = str(fields.pop("id"))
        for node in reversed(self.stacks.get(pid, [])):
            if node.kind == "section" and node.id == section_id:
                node.fields.update(fields)
                self._close_down_to(pid, node, time)
                return None
        return "no open section %r; record ignored" % section_id

    def add_detail(self, pid, time, fields):
        self._target(pid).details.append(fields["detail"])

    def add_extra(self, pid, time, fields):
        self._target(pid).extra.update(fields)

    def add_testsuite_extra(self, pid, time, fields):
        self.suite.extra.update(fields)

    # ------------------------------------------------------------ views

    def _view(self, name, version, build):
        cached = self._views.get(name)
        if cached is None or cached[0] != version:
            cached = self._views[name] = (version, build())
        return cached[1]

    def task_list(self):
        """The JSON tasks with their summary, built once per version of the tasks."""
        def build():
            tasks = [task.to_json() for task in self.tasks]
            return tasks, summarize(tasks)
        return self._view("tasks", self.tasks_version, build)

    def tree_text(self, with_tasks=True):
        """The tree's JSON text (json.dumps of tree()), or that of the tree
        without its tasks, as a list of pieces to be joined: the tasks' text,
        the bulk of it, is made once per version of the tasks and never copied."""
        def build():
            data = dict(self.tree())
            tasks, summary = data.pop("tasks"), data.pop("summary")
            head = json.dumps(data)[:-1] + ', "tasks": '
            tail = ', "summary": %s}' % json.dumps(summary)
            return head, tail
        head, tail = self._view("tree_text", self.version, build)
        if not with_tasks:
            return [head[:-len(', "tasks": ')] + tail]
        return [head, self._view("tasks_text", self.tasks_version, lambda: json.dumps(self.task_list()[0])), tail]

    def tree(self):
        """The JSON tree, built once per version; callers must not change it."""
        def build():
            data = self.suite.to_json()
            data["tasks"], data["summary"] = self.task_list()
            return data
        return self._view("tree", self.version, build)
