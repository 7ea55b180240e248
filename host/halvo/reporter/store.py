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

Spool: a context right under a task that has finished is never changed again
(records change only open contexts and tasks). With a spool (files.Spool), the
store writes the JSON and XML texts of such contexts there as the run goes
and keeps only where they lie (Run), so a big run's end copies its texts.
Likewise a small task whose process has gone with all its contexts closed:
only the job's word on it (end_task) can change it, which drops its texts.
That word may also overrule contexts that stopped after the run decided to
end the task: spooled ones that may have are made nodes again first.
"""
import datetime
import itertools
import json
import math
import os
from array import array

RESULT_NAMES = ("passed", "passx", "failed", "aborted", "blocked", "skipped", "errored")
# A testcase or task that never reported its result did not finish: counting it
# as passed would report a failure as success.
UNREPORTED = "errored"
# Field values that repeat from record to record: one copy of each is kept.
REPEATED = frozenset(("type", "result", "task_id", "file", "logfile", "testscript"))
# Nodes converted and encoded at once when the tree's JSON text is made in pieces.
BATCH = 2000
# Finished contexts right under a task spooled at once: a task with fewer never spools.
SPOOL_BATCH = 64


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

    __slots__ = ("kind", "id", "type", "fullid", "fields", "starttime", "stoptime", "stopclock", "extra", "details",
                 "children")

    def __init__(self, kind, id=None, type=None, parent=None, time=None, fullid=None):
        self.kind = kind
        self.id = id
        self.type = type
        self.fullid = fullid  # tasks only: the others' follows from the parent's prefix
        self.fields = {}
        self.starttime = time
        self.stoptime = None
        self.stopclock = None  # the shared clock's reading at the stop (Store.clock)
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

    def close(self, time, clock=None):
        if self.stoptime is None:
            self.stoptime = time
            self.stopclock = clock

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
            if child.__class__ is Run:
                data[child.kind + "s"].extend(child.load())
            else:
                data[child.kind + "s"].append(child.to_json(prefix))
        return data

    def kids(self, kind):
        return [child for child in self.children if child.kind == kind]


class Task(Node):
    __slots__ = ("owner", "released", "finished", "texts")

    def __init__(self, task_id, fullid, owner):
        super().__init__("task", id=task_id, fullid=fullid)
        self.owner = owner  # the process that reports it
        self.released = False  # that process has gone
        self.finished = 0  # contexts right under it finished since it last spooled
        self.texts = None  # a Run of the whole task's texts in the spool, once it cannot change


class Run:
    """Finished contexts of one kind right under a task, one after the other,
    whose texts lie in the spool: nothing changes them any more, so all that
    is kept of them is where their texts are and the results of the testcases
    among them. Each one's JSON text starts with ", ", its XML element with
    its line break and indent. The one thing that can still change them, the
    run's end of their task, needs their stop clocks: those are kept too."""

    __slots__ = ("kind", "spool", "json_start", "json_end", "xml_start", "xml_end", "cases", "clocks")

    def __init__(self, kind, spool, json_span, xml_span, cases, clocks=()):
        self.kind = kind
        self.spool = spool
        self.json_start, self.json_end = json_span
        self.xml_start, self.xml_end = xml_span
        self.cases = {}  # result -> testcases
        self.count(cases)
        self.clocks = array("d", clocks)  # stopclock of each node in text order, NaN for none

    def count(self, cases):
        for case in cases:
            self.cases[case] = self.cases.get(case, 0) + 1

    def follows(self, kind, json_span, xml_span):
        return kind == self.kind and self.json_end == json_span[0] and self.xml_end == xml_span[0]

    def walk(self):
        return iter(())

    def size(self, limit):
        return limit  # what holds a run is written in pieces, the run copied

    def json_piece(self, first):
        return self.spool.range("json", self.json_start + (2 if first else 0), self.json_end)

    def xml_piece(self):
        return self.spool.range("xml", self.xml_start, self.xml_end)

    def load(self):
        return json.loads(b"[" + self.spool.read(self.json_piece(True)) + b"]")


def _in_text_order(node):
    """The node and what nests in it, in the order of its JSON text."""
    yield node
    for kind in ("section", "plugin"):
        for child in node.children:
            if child.kind == kind:
                yield from _in_text_order(child)


def _stop_clocks(nodes):
    return [math.nan if each.stopclock is None else each.stopclock for node in nodes for each in _in_text_order(node)]


def _node_of_text(data, parent, clocks):
    """A node made anew from its JSON text, its stop clock the next of `clocks`."""
    node = Node(data["kind"], id=data.get("id"), type=data.get("type"), parent=parent,
                time=_iso_time(data["starttime"]))
    node.stoptime = _iso_time(data["stoptime"])
    clock = next(clocks)
    node.stopclock = None if math.isnan(clock) else clock
    # Node.head writes the fields first, then the id (unless a field: a
    # plugin's, written where it stands) right before the fullid, then "kind".
    keys = list(data)
    for at, key in enumerate(keys[:keys.index("kind")]):
        if key != "fullid" and not (key == "id" and keys[at + 1] == "fullid"):
            node.fields[key] = data[key]
    node.extra = data["extra"] or None
    node.details = data["details"] or ()
    for kind in ("sections", "plugins"):
        for child in data[kind]:
            _node_of_text(child, node, clocks)
    return node


def _iso_time(text):
    return datetime.datetime.fromisoformat(text) if text else None


def reopened(run):
    """The nodes of a run of sections or plugins, made anew from its texts."""
    clocks = iter(run.clocks)
    return [_node_of_text(data, None, clocks) for data in run.load()]


def is_testcase(node):
    return str(node.type if node.type is not None else "").lower() == "testcase"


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


def _items(nodes, prefix):
    """The items of a JSON list of nodes: the text of small subtrees converted
    and encoded together, runs, and big nodes as generators of pieces."""
    batch, weight = [], 0
    for node in nodes:
        if node.__class__ is Task and node.texts is not None:
            node = node.texts
        size = BATCH if node.__class__ is Run else node.size(BATCH)
        if size < BATCH:
            batch.append(node.to_json(prefix))
            weight += size
            if weight < BATCH:
                continue
        if batch:
            yield json.dumps(batch)[1:-1]
            batch, weight = [], 0
        if size >= BATCH:
            yield node if node.__class__ is Run else node_pieces(node, prefix)
    if batch:
        yield json.dumps(batch)[1:-1]


def _list_pieces(nodes, prefix):
    first = True
    for item in _items(nodes, prefix):
        if item.__class__ is Run:
            yield item.json_piece(first)  # its texts carry their separators
        else:
            if not first:
                yield ", "
            if isinstance(item, str):
                yield item
            else:
                yield from item
        first = False


def node_pieces(node, parent_prefix):
    fullid, prefix = node.names(parent_prefix)
    return _dict_pieces(node.head(fullid), {kind + "s": _list_pieces(node.kids(kind), prefix)
                                            for kind in ("section", "plugin")})


def _open_log_slice(node):
    """The log file of an open section whose log slice has a start and no size, else None."""
    logs = node.fields.get("logs") if node.kind == "section" and node.open else None
    if logs.__class__ is dict and "size" not in logs and "begin" in logs:
        return logs.get("file")
    return None


def _drop_open_sections(node):
    """Leaves out the sections still open in `node` (spooled runs are finished)."""
    if node.children:
        node.children = [child for child in node.children
                         if child.__class__ is Run or not (child.kind == "section" and child.open)]
        for child in node.children:
            if child.__class__ is not Run:
                _drop_open_sections(child)


def _close_log_slice(node, log_ends):
    logfile = _open_log_slice(node)
    if logfile in log_ends:
        logs = node.fields["logs"]
        logs["size"] = max(0, log_ends[logfile] - logs["begin"])


class CutOff:
    """When the run decided to end a task: a node that stopped from then on
    did so after the decision. Decided by the clock that all processes share
    (a script may set its own time zone, the wall clock may step back); by
    the wall clock only for records that lack the shared clock's reading
    (an older journal)."""

    __slots__ = ("time", "clock")

    def __init__(self, since, since_clock):
        self.time = _time(since) if since is not None else None
        self.clock = since_clock

    def passed(self, node):
        if self.clock is not None and node.stopclock is not None:
            return node.stopclock >= self.clock
        return self.time is not None and node.stoptime >= self.time

    def may_have_passed(self, run):
        """Whether a spooled run may hold a node that stopped from then on."""
        return self.clock is None or any(not clock < self.clock for clock in run.clocks)  # NaN: unknown


class Store:
    RECORDS = ("start_testsuite", "stop_testsuite", "stop_open_contexts", "start_task", "stop_task", "end_task",
               "complete_task",
               "start_plugin", "stop_plugin", "start_section", "stop_section", "add_detail",
               "add_extra", "add_testsuite_extra")

    # Records that change only the test suite's own entry, not its tasks.
    SUITE_RECORDS = ("start_testsuite", "stop_testsuite", "add_testsuite_extra")

    def __init__(self, spool=None):
        # Where the texts of finished contexts right under a task go (files.Spool), or None to keep their nodes.
        self.spool = spool
        self.spooling = spool is not None
        self.suite = Node("testsuite")
        self.tasks = []
        self.by_id = {}  # task id -> its entries, in run order
        self.stacks = {}
        self.last_task = {}
        # Versions of the whole tree and of its tasks: a reader that holds a
        # version need not be sent it again.
        self.version = 0
        self.tasks_version = 0
        # time.monotonic() in the process that made the record being taken in
        # (None in a journal older than that stamp): the one clock that every
        # process of the machine shares and that never jumps, where the
        # record's wall-clock time is local to its process and may step back.
        self.clock = None
        # (wall-clock time, shared clock) of the first record that has both.
        self._first_time = None
        self._texts = {}  # one copy of every key and repeated value
        self.written = {}  # report file path -> (version, file identity) when written from here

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
            top.close(time, self.clock)
            # What a process opened nests in what it opened before.
            if stack and stack[-1].kind == "task" and top.kind != "task":
                self._finished(stack[-1])
            if top is node:
                break
        return True

    def _finished(self, task):
        """A context right under the task has finished. What has finished
        there never changes again: every SPOOL_BATCH of them, the texts of
        those go to the spool, each row of one kind at once, and their nodes
        are let go."""
        task.finished += 1
        if not self.spooling or task.finished < SPOOL_BATCH:
            return
        task.finished = 0
        children = []
        def row_of(child):
            return child.kind, child.__class__ is Node and child.stoptime is not None

        for (_, finished), row in itertools.groupby(task.children, row_of):
            if finished and self.spooling:
                children.extend(self._spooled(list(row), task.fullid, children[-1] if children else None))
            else:
                children.extend(row)
        task.children = children

    def _spool_texts(self, nodes, prefix, level=3):
        """(JSON span, XML span) of the nodes' texts written to the spool, or
        None when they cannot be: a full disk, say, after which nodes are kept
        and written at the end."""
        try:
            return self.spool.add(nodes, prefix, level)
        except OSError:
            self.spooling = False
            return None

    def _spooled(self, nodes, prefix, last):
        """What stands for finished nodes of one kind in their task: a Run (or
        the one before them, grown), or the nodes themselves when they cannot be spooled."""
        spans = self._spool_texts(nodes, prefix)
        if spans is None:
            return nodes
        json_span, xml_span = spans
        kind = nodes[0].kind
        cases = [result_name(node.fields.get("result")) for node in nodes if kind == "section" and is_testcase(node)]
        clocks = _stop_clocks(nodes)
        if last.__class__ is Run and last.follows(kind, json_span, xml_span):
            last.json_end, last.xml_end = json_span[1], xml_span[1]
            last.count(cases)
            last.clocks.extend(clocks)
            return []
        return [Run(kind, self.spool, json_span, xml_span, cases, clocks)]

    def _push(self, pid, node):
        self.stacks.setdefault(pid, []).append(node)

    def forget(self, pid):
        """The process has gone: its stack must not be inherited by a reused pid."""
        self.stacks.pop(pid, None)
        task = self.last_task.pop(pid, None)
        if task is not None:
            task.released = True
            self._keep_texts(task)

    def _keep_texts(self, task):
        """Writes the texts of a small task that nothing but end_task can change
        any more to the spool now, while the server has time: the end of the
        run copies them."""
        # A big task (a spooled run counts as one) is written in pieces at the end.
        if not self.spooling or task.texts is not None or task.size(BATCH) >= BATCH:
            return
        if any(node.stoptime is None for node in task.walk()):
            return
        spans = self._spool_texts([task], None, level=2)
        if spans is not None:
            task.texts = Run("task", self.spool, *spans, ())

    # ------------------------------------------------------------ records

    def record(self, op, pid, time, fields, clock=None):
        if op not in self.RECORDS:
            raise ValueError("unknown record %r" % op)
        if op in ("add_extra", "add_testsuite_extra") and not fields:
            return None  # changes nothing: the report files written already stand
        self.clock = clock
        self.version += 1
        if op not in self.SUITE_RECORDS:
            self.tasks_version += 1
        return getattr(self, op)(pid, self._shown_time(time, clock), dict(fields or {}))

    def _shown_time(self, time, clock):
        """The time a record shows: the wall-clock time of the run's first
        record, moved on by the shared clock. Every time of the run is then in
        one zone, whatever zone a job file or script sets, and a stop never
        comes before its start, also where the wall clock steps back. A record
        without the shared clock's reading (an older journal) shows its own."""
        if clock is None:
            return _time(time)
        if self._first_time is None:
            self._first_time = (_time(time), clock)
        first, first_clock = self._first_time
        return first + datetime.timedelta(seconds=clock - first_clock)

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
                    node.close(time, self.clock)
                    if root.__class__ is Task:
                        root.texts = None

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
            task.close(time, self.clock)

    def end_task(self, pid, time, fields):
        """The job process's word on a task whose process did not finish.

        The entry of the task process `pid` gets `result` and `reason`; so do
        its sections still open and, for a task the run ended (`since_clock`:
        when the run decided to, by the shared clock; `since`: by the job
        process's wall clock, all that a journal older than that has), those
        that stopped from then on: what its script reported after that does not
        stand. Everything open in it is closed now.
        """
        task, cut_off, log_ends = self._ended_task(fields)
        self._settle(task, time, fields, fields, cut_off, log_ends)

    def complete_task(self, pid, time, fields):
        """The job process's word on a task whose process stored its `result`
        while the report server was lost: what it sent from then on is
        missing. An entry that has its result keeps it; any other gets
        `result` (and `testscript`) as by end_task. A section still open is
        one whose end came after the loss: it is left out, never given the
        task's result (a later testcase may have decided that)."""
        task, cut_off, log_ends = self._ended_task(fields)
        _drop_open_sections(task)
        self._settle(task, time, {} if task.fields.get("result") is not None else fields, {}, cut_off, log_ends)

    def _ended_task(self, fields):
        """The entry of the ended task process fields["pid"] for fields["id"],
        when the run decided to end it (a CutOff; None: it was not ended by the
        run) and where its log files ended: all three taken out of `fields`."""
        task_id, owner = str(fields.pop("id")), fields.pop("pid")
        since, since_clock = fields.pop("since", None), fields.pop("since_clock", None)
        cut_off = CutOff(since, since_clock) if since is not None or since_clock is not None else None
        log_ends = fields.pop("log_ends", None) or {}
        task = self._owned_task(task_id, owner) or self._new_task(task_id, owner)
        task.released = True
        task.texts = None
        self.stacks.pop(owner, None)
        return task, cut_off, log_ends

    def _settle(self, task, time, fields, section_fields, cut_off, log_ends):
        """The task gets `fields`; its open sections, and those that stopped
        after `cut_off`, get `section_fields`; all that is open in it has its
        log slice closed and is closed."""
        self._merge(task, fields)
        if cut_off is not None:
            # What was spooled before the word came may have stopped after the cut-off.
            task.children = [node for child in task.children for node in (
                reopened(child) if child.__class__ is Run and cut_off.may_have_passed(child) else (child,))]
        for node in task.walk():
            stopped_after = cut_off is not None and node.stoptime is not None and cut_off.passed(node)
            if node.kind == "section" and (node.open or stopped_after):
                self._merge(node, section_fields)
            if node.open:
                _close_log_slice(node, log_ends)
            if node.open or node.stoptime is None:
                node.close(time)

    def as_kept(self, op, fields):
        """The fields of a record as the journal keeps them: an end_task record
        also says where the task's log files ended (`log_ends`)."""
        return dict(fields, log_ends=self.log_ends(fields)) if op == "end_task" else fields

    def log_ends(self, fields):
        """{log file: its size now} for the sections still open in the task
        that an end_task record with these fields names: its process has
        ended, so each one's slice ends where the task's logging ended. Kept in
        the record, so a rebuild from the journal closes them alike."""
        task = self._owned_task(str(fields.get("id")), fields.get("pid"))
        ends = {}
        for node in task.walk() if task is not None else ():
            logfile = _open_log_slice(node)
            if logfile is not None and logfile not in ends:
                try:
                    ends[logfile] = os.path.getsize(logfile)
                except OSError:
                    pass  # no file to show: the slice stays open
        return ends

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
            cases = 0
            for child in task.kids("section"):
                if child.__class__ is Run:
                    for result, number in child.cases.items():
                        counts[result] += number
                        cases += number
                elif is_testcase(child):
                    counts[result_name(child.fields.get("result"))] += 1
                    cases += 1
            if not cases:
                counts[result_name(task.fields.get("result"))] += 1
        total = sum(counts.values())
        counts["total"] = total
        counts["success_rate"] = (counts["passed"] + counts["passx"]) * 100.0 / total if total else 0.0
        return counts

    @staticmethod
    def _suite_fields(data):
        # The tasks and their summary come last, whatever the suite's own fields are named.
        data.pop("tasks", None)
        data.pop("summary", None)
        return data

    def json_pieces(self, with_tasks=True):
        """The tree's JSON text (json.dumps of tree()), or that of the tree
        without its tasks, in pieces: texts and Ranges of the spool's files."""
        data = self._suite_fields(self.suite.head(None))
        lists = {kind + "s": _list_pieces(self.suite.kids(kind), None) for kind in ("section", "plugin")}
        if with_tasks:
            data["tasks"] = []
            lists["tasks"] = _list_pieces(self.tasks, None)
        data["summary"] = self.summary()
        return _dict_pieces(data, lists)

    def tree(self):
        """The whole JSON tree, made anew on every call (a big tree is better written in pieces)."""
        data = self._suite_fields(self.suite.to_json())
        data["tasks"] = [task.to_json() for task in self.tasks]
        data["summary"] = self.summary()
        return data
