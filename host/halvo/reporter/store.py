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
# Field values that repeat from record to record: one copy of each is kept.
REPEATED = frozenset(("type", "result", "task_id", "file", "logfile", "testscript"))
# Nodes converted and encoded at once when the tree's JSON text is made in pieces.
BATCH = 2000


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
    """One context. A big run holds hundreds of thousands of them, so a node
    keeps little: no extras, details or children until it has some, repeated
    texts shared (Store), and the fullid of a section or plugin is derived
    from its parent's when the tree is written."""

    __slots__ = ("kind", "id", "type", "fullid", "fields", "starttime", "stoptime", "extra", "details", "children")

    def __init__(self, kind, id=None, type=None, parent=None, time=None, fullid=None):
        self.kind = kind
        self.id = id
        self.type = type
        self.fullid = fullid  # tasks only: the others' follows from the parent's prefix
        self.fields = {}
        self.starttime = time
        self.stoptime = None
        self.extra = None
        self.details = ()
        self.children = ()
        if parent is not None:
            if parent.children:
                parent.children.append(self)
            else:
                parent.children = [self]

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

    def size(self, limit):
        """The number of nodes in this subtree, counted up to `limit`."""
        count = 1
        for child in self.children:
            count += child.size(limit - count)
            if count >= limit:
                break
        return count

    def names(self, parent_prefix):
        """(fullid, prefix of what nests in it), given the parent's prefix.
        Plugin contexts are no part of the id path of what nests in them."""
        fullid = self.fullid
        if fullid is None and self.id is not None:
            if parent_prefix is None or self.id.startswith(parent_prefix + "."):
                fullid = self.id
            else:
                fullid = "%s.%s" % (parent_prefix, self.id)
        return fullid, (parent_prefix if self.kind == "plugin" else fullid)

    def head(self, fullid):
        """The JSON mapping of the node with empty lists for its sections and plugins."""
        data = dict(self.fields)
        runtime = None
        if self.starttime is not None and self.stoptime is not None:
            runtime = (self.stoptime - self.starttime).total_seconds()
        if self.id is not None:
            data.update(id=self.id, fullid=fullid)
        data.update(
            kind=self.kind,
            starttime=_iso(self.starttime),
            stoptime=_iso(self.stoptime),
            runtime=runtime,
            extra=dict(self.extra) if self.extra else {},
            details=list(self.details),
            sections=[],
            plugins=[],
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

    def to_json(self, parent_prefix=None):
        fullid, prefix = self.names(parent_prefix)
        data = self.head(fullid)
        for child in self.children:
            data[child.kind + "s"].append(child.to_json(prefix))
        return data

    def kids(self, kind):
        return [child for child in self.children if child.kind == kind]


class Task(Node):
    __slots__ = ("owner", "released")

    def __init__(self, task_id, fullid, owner):
        super().__init__("task", id=task_id, fullid=fullid)
        self.owner = owner  # the process that reports it
        self.released = False  # that process has gone


def result_name(value):
    text = str(value).lower() if value is not None else ""
    return text if text in RESULT_NAMES else UNREPORTED


def _dict_pieces(data, lists):
    """json.dumps(data) in pieces, where each key of `lists` holds a JSON list
    whose items come as pieces from lists[key]: the rest of data is encoded in
    runs of keys, so the text is exactly the one json.dumps gives."""
    run, start = {}, "{"
    for key, value in data.items():
        if key not in lists:
            run[key] = value
            continue
        run[key] = []
        yield start + json.dumps(run)[1:-2]  # ends with '"key": ['
        yield from lists[key]
        yield "]"
        run, start = {}, ", "
    if run:
        yield start + json.dumps(run)[1:]
    else:
        yield "}" if start == ", " else "{}"


def _list_pieces(nodes, prefix):
    """The JSON texts of nodes as the items of a list: small subtrees are
    converted and encoded together, a big one in pieces of its own."""
    batch, weight, first = [], 0, True
    for node in nodes:
        size = node.size(BATCH)
        if size < BATCH:
            batch.append(node.to_json(prefix))
            weight += size
            if weight < BATCH:
                continue
        if batch:
            if not first:
                yield ", "
            yield json.dumps(batch)[1:-1]
            batch, weight, first = [], 0, False
        if size >= BATCH:
            if not first:
                yield ", "
            yield from node_pieces(node, prefix)
            first = False
    if batch:
        if not first:
            yield ", "
        yield json.dumps(batch)[1:-1]


def node_pieces(node, parent_prefix):
    fullid, prefix = node.names(parent_prefix)
    return _dict_pieces(node.head(fullid), {kind + "s": _list_pieces(node.kids(kind), prefix)
                                            for kind in ("section", "plugin")})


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
        # Versions of the whole tree and of its tasks: a reader that holds a
        # version need not be sent it again.
        self.version = 0
        self.tasks_version = 0
        self._texts = {}  # one copy of every key and repeated value

    # ------------------------------------------------------------ helpers

    def _share(self, text):
        return self._texts.setdefault(text, text)

    def _merge(self, node, fields):
        """Takes record fields into the node, keeping one copy of repeated texts."""
        share, target = self._share, node.fields
        for key, value in fields.items():
            if value.__class__ is str:
                value = share(value) if key in REPEATED else (node.id if value == node.id else value)
            elif value.__class__ is dict:
                value = {share(k): share(v) if k in REPEATED and v.__class__ is str else v for k, v in value.items()}
            target[share(key)] = value

    def _new_task(self, task_id, owner):
        entries = self.by_id.setdefault(task_id, [])
        fullid = task_id if not entries else "%s#%d" % (task_id, len(entries) + 1)
        task = Task(task_id, fullid, owner)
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
        self._merge(self.suite, fields)
        self.suite.starttime = time
        self.suite.stoptime = None

    def stop_testsuite(self, pid, time, fields):
        self._merge(self.suite, fields)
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
        self._merge(task, fields)
        task.starttime = time
        task.stoptime = None
        self._push(pid, task)

    def stop_task(self, pid, time, fields):
        task = self._task(pid, fields.pop("id"))
        self._merge(task, fields)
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
        self._merge(task, fields)
        for node in task.walk():
            if node.kind == "section" and node.open:
                self._merge(node, fields)
            if node.open or node.stoptime is None:
                node.close(time)

    def start_plugin(self, pid, time, fields):
        parent = self._parent(pid, fields.get("task_id"))
        node = Node("plugin", id=str(fields.get("id")), type=self._typename(fields.get("type")), parent=parent,
                    time=time)
        self._merge(node, fields)
        self._push(pid, node)

    def stop_plugin(self, pid, time, fields):
        for node in reversed(self.stacks.get(pid, [])):
            if node.kind == "plugin":
                self._merge(node, fields)
                self._close_down_to(pid, node, time)
                return None
        return "no open plugin context; record ignored"

    def start_section(self, pid, time, fields):
        parent = self._parent(pid, fields.get("task_id"))
        node = Node("section", id=str(fields.pop("id")), type=self._typename(fields.pop("type")), parent=parent,
                    time=time)
        self._merge(node, fields)
        self._push(pid, node)

    def _typename(self, value):
        return self._share(value) if value.__class__ is str else value

    def stop_section(self, pid, time, fields):
        section_id = str(fields.pop("id"))
        for node in reversed(self.stacks.get(pid, [])):
            if node.kind == "section" and node.id == section_id:
                self._merge(node, fields)
                self._close_down_to(pid, node, time)
                return None
        return "no open section %r; record ignored" % section_id

    def add_detail(self, pid, time, fields):
        target = self._target(pid)
        if not target.details:
            target.details = []
        target.details.append(fields["detail"])

    def add_extra(self, pid, time, fields):
        self._add_extra(self._target(pid), fields)

    def add_testsuite_extra(self, pid, time, fields):
        self._add_extra(self.suite, fields)

    @staticmethod
    def _add_extra(node, fields):
        if node.extra is None:
            node.extra = {}
        node.extra.update(fields)

    # ------------------------------------------------------------ views

    def summary(self):
        """Counts by result: each task's testcases (sections of type "TestCase"
        directly under it), or the task's own result when it reported no testcase."""
        counts = dict.fromkeys(RESULT_NAMES, 0)
        for task in self.tasks:
            cases = [s for s in task.kids("section") if str(s.type if s.type is not None else "").lower() == "testcase"]
            for item in cases or [task]:
                counts[result_name(item.fields.get("result"))] += 1
        total = sum(counts.values())
        counts["total"] = total
        counts["success_rate"] = (counts["passed"] + counts["passx"]) * 100.0 / total if total else 0.0
        return counts

    def _suite_head(self):
        data = self.suite.head(None)
        # The tasks and their summary come last, whatever the suite's own fields are named.
        data.pop("tasks", None)
        data.pop("summary", None)
        return data

    def json_pieces(self, tasks=True):
        """The tree's JSON text (json.dumps of tree()) in pieces, never whole:
        `tasks` True makes the tasks' text here, False leaves the tasks out,
        anything else (a file of their text made before) stands in their place."""
        data = self._suite_head()
        lists = {kind + "s": _list_pieces(self.suite.kids(kind), None) for kind in ("section", "plugin")}
        if tasks is not False:
            data["tasks"] = []
            lists["tasks"] = self.tasks_pieces() if tasks is True else [tasks]
        data["summary"] = self.summary()
        return _dict_pieces(data, lists)

    def tasks_pieces(self):
        """The items of the tasks' JSON list, in pieces."""
        return _list_pieces(self.tasks, None)

    def tree(self):
        """The whole JSON tree, made anew on every call (a big tree is better written in pieces)."""
        data = self.suite.to_json()
        data.pop("tasks", None)
        data.pop("summary", None)
        data["tasks"] = [task.to_json() for task in self.tasks]
        data["summary"] = self.summary()
        return data
