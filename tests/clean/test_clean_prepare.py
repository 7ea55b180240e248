"""Choosing, checking and copying the clean inputs, and loading them."""
import os

import pytest

from cleanhelpers import CLEAN, messages, read_yaml, task, write_yaml
from halvo.brevin.plugins import vantrel
from halvo.log.utils import banner
from halvo.vantrel.cleaners import ImageCleaner


class RecordingLoader:
    """The clean framework's file loader where a test fixes its result."""

    made = []

    def __init__(self, **kwargs):
        self.made.append(("init", kwargs))

    def load(self, *locations, **kwargs):
        self.made.append(("load", locations, kwargs))
        return self.result


@pytest.fixture
def fake_loader(monkeypatch):
    def use(result):
        made = []
        cls = type("Loader", (RecordingLoader,), {"made": made, "result": result})
        monkeypatch.setattr(vantrel, "VantrelFileLoader", cls)
        return made

    return use


def listing(run):
    return sorted(os.listdir(run.dir))


def test_nothing_given_still_loads_and_writes_extended(clean_run, caplog):
    plugin = clean_run()
    plugin.prepare_clean(job="job", reporter="reporter")
    assert (plugin.clean_files, plugin.logical_testbed_file, plugin.clean_devices) == (None, None, None)
    assert plugin.clean_config == {"cleaners": {}}
    assert messages(caplog) == [("DEBUG", "Preparing clean"), ("INFO", banner("Clean Information")),
                                ("INFO", "{'cleaners': {}}\n")]
    assert listing(clean_run) == ["testbed.clean.extended.yaml"]
    assert read_yaml(clean_run.dir / "testbed.clean.extended.yaml") == {"cleaners": {}}


def test_one_local_file_checked_copied_loaded(clean_run, inputs, caplog):
    source = write_yaml(inputs / "a.yaml", CLEAN)
    plugin = clean_run("--clean-file", source)
    plugin.prepare_clean()
    assert listing(clean_run) == ["testbed.clean.extended.yaml", "testbed.clean.yaml"]
    assert (clean_run.dir / "testbed.clean.yaml").read_text() == (inputs / "a.yaml").read_text()
    assert plugin.clean_config["cleaners"]["ImageCleaner"]["class"] is ImageCleaner
    extended = read_yaml(clean_run.dir / "testbed.clean.extended.yaml")
    assert extended["cleaners"]["ImageCleaner"]["class"] == str(ImageCleaner)
    assert messages(caplog)[:4] == [("DEBUG", "Preparing clean"), ("DEBUG", "Verifying clean files..."),
                                    ("INFO", "Clean file %s exists and is readable." % source),
                                    ("INFO", banner("Clean Information"))]


@pytest.mark.parametrize("names, taskid, copies", [
    (["a"], None, {"testbed.clean.yaml": "a"}),
    (["a"], "T1", {"testbed_T1.clean.yaml": "a"}),
    (["a", "b"], None, {"testbed.clean1.yaml": "a", "testbed.clean2.yaml": "b"}),
    (["http://x/c.yaml", "a", "b"], None, {"testbed.clean2.yaml": "a", "testbed.clean3.yaml": "b"}),
    (["http://x/c.yaml", "a"], "T1", {"testbed_T1.clean2.yaml": "a"}),
    (["https://x/c.yaml"], None, {}),
])
def test_copy_names_and_loader_call(clean_run, inputs, fake_loader, names, taskid, copies):
    entries = [n if n.startswith("http") else write_yaml(inputs / (n + ".yaml"), {"n": n}) for n in names]
    made = fake_loader({"cleaners": {}})
    plugin = clean_run("--invoke-clean", "--clean-separator", "=", "--clean-device-image", "R1=/i.bin")
    if taskid:
        plugin.prepare_clean(task=task(taskid, clean_files=entries))
    else:
        plugin.runtime.args.clean_files = entries
        plugin.prepare_clean()
    suffix = "_" + taskid if taskid else ""
    assert listing(clean_run) == sorted(list(copies) + ["testbed%s.clean.extended.yaml" % suffix])
    for copy, name in copies.items():
        assert read_yaml(clean_run.dir / copy) == {"n": name}
    assert made == [("init", {"testbed": clean_run.runtime.job.testbed, "invoke_clean": True}),
                    ("load", tuple(entries), {"image_sets": {"device": ["R1=/i.bin"]}, "clean_separator": "="})]


def test_logical_file_copied_with_suffix(clean_run, inputs, caplog):
    logical = write_yaml(inputs / "logical.yaml", {"devices": {"L1": {"logical": True}}})
    plugin = clean_run("--logical-testbed-file", logical)
    plugin.prepare_clean(task=task("T2"))
    assert plugin.logical_testbed_file == logical
    assert read_yaml(clean_run.dir / "testbed_T2.logical.yaml") == {"devices": {"L1": {"logical": True}}}
    assert messages(caplog)[1:3] == [("DEBUG", "Verifying logical testbed file..."),
                                     ("INFO", "The logical testbed file exists and is readable.")]


def test_task_keywords_win_over_the_command_line(clean_run, inputs):
    cli = write_yaml(inputs / "cli.yaml", CLEAN)
    own = write_yaml(inputs / "own.yaml", {"cleaners": {}, "clean_devices": "R3"})
    plugin = clean_run("--clean-file", cli, "--logical-testbed-file", "/nowhere.yaml")
    plugin.prepare_clean(task=task(clean_files=None, logical_testbed_file=None))
    assert (plugin.clean_files, plugin.logical_testbed_file, plugin.clean_config) == (None, None, {"cleaners": {}})
    plugin.prepare_clean(task=task(clean_files=[own], logical_testbed_file=""))
    assert plugin.clean_files == [own] and plugin.clean_devices == ["R3"]
    with pytest.raises(FileNotFoundError):
        plugin.prepare_clean(task=task(clean_files=[]))  # the logical file of the command line
    plugin.runtime.args.logical_testbed_file = None
    plugin.prepare_clean(task=task())
    assert plugin.clean_files == [cli] and "ImageCleaner" in plugin.clean_config["cleaners"]


@pytest.mark.parametrize("case", ["logical missing", "logical url", "logical dir", "clean dir",
                                  "second missing", "clean unreadable", "logical unreadable"])
def test_bad_inputs(clean_run, inputs, monkeypatch, case):
    good = write_yaml(inputs / "good.yaml", CLEAN)
    missing = str(inputs / "missing.yaml")
    plugin = clean_run()
    args = plugin.runtime.args
    expected = {
        "logical missing": ("logical_testbed_file", missing, FileNotFoundError,
                            "the provided logical testbed file %s does not exist" % missing),
        "logical url": ("logical_testbed_file", "http://x/l.yaml", FileNotFoundError,
                        "the provided logical testbed file http://x/l.yaml does not exist"),
        "logical dir": ("logical_testbed_file", str(inputs), FileNotFoundError,
                        "the provided logical testbed file %s does not exist" % inputs),
        "clean dir": ("clean_files", [str(inputs)], FileNotFoundError,
                      "the provided clean file %s does not exist" % inputs),
        "second missing": ("clean_files", [good, missing], FileNotFoundError,
                           "the provided clean file %s does not exist" % missing),
        "clean unreadable": ("clean_files", [good], PermissionError,
                             "the provided clean file %s is not readable" % good),
        "logical unreadable": ("logical_testbed_file", good, PermissionError,
                               "the provided logical testbed file %s is not readable" % good),
    }[case]
    dest, value, error, text = expected
    setattr(args, dest, value)
    if "unreadable" in case:
        real_access = os.access
        monkeypatch.setattr(os, "access", lambda path, mode: path != good and real_access(path, mode))
    with pytest.raises(error) as raised:
        plugin.prepare_clean()
    assert str(raised.value) == text
    assert getattr(plugin, dest) == value and plugin.clean_config is None
    assert listing(clean_run) == (["testbed.clean1.yaml"] if case == "second missing" else [])


def test_deprecated_image_options_warn_in_order(clean_run, caplog):
    plugin = clean_run("--clean-platform", "iosxe:/p.bin", "--clean-image", "R1:/i.bin")
    plugin.prepare_clean()
    warnings = [m for m in messages(caplog) if m[0] == "WARNING"]
    assert warnings == [
        ("WARNING", "DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead"),
        ("WARNING", "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead")]


def test_extended_file_renders_classes_only(clean_run, fake_loader):
    config = {"cleaners": {"A": {"class": ImageCleaner, "devices": ["R1"]}, "B": {"class": "pkg.Text"},
                           "C": ["not", "a", "mapping"]}, "other": {"class": ImageCleaner.__name__}}
    fake_loader(config)
    plugin = clean_run()
    plugin.prepare_clean()
    assert plugin.clean_config is config and config["cleaners"]["A"]["class"] is ImageCleaner
    assert read_yaml(clean_run.dir / "testbed.clean.extended.yaml") == {
        "cleaners": {"A": {"class": str(ImageCleaner), "devices": ["R1"]}, "B": {"class": "pkg.Text"},
                     "C": ["not", "a", "mapping"]}, "other": {"class": "ImageCleaner"}}


@pytest.mark.parametrize("config, error", [({}, KeyError), ({"cleaners": {"A": {"devices": []}}}, KeyError),
                                           ({"cleaners": None}, TypeError)])
def test_unusable_configuration_is_set_but_not_written(clean_run, fake_loader, config, error):
    fake_loader(config)
    plugin = clean_run("--clean-devices", "R1")
    with pytest.raises(error):
        plugin.prepare_clean()
    assert plugin.clean_config is config and plugin.clean_devices is None
    assert listing(clean_run) == []


@pytest.mark.parametrize("argv, from_file, expected", [
    ([], None, None),
    (["--clean-devices"], "R1", []),
    (["--clean-devices", "R1", "R2"], "R3", ["R1", "R2"]),
    ([], "R3", ["R3"]),
    ([], [["R1", "R2"], "R3"], ["[['R1', 'R2'], 'R3']"]),
])
def test_device_selection(clean_run, fake_loader, argv, from_file, expected):
    config = {"cleaners": {}}
    if from_file is not None:
        config["clean_devices"] = from_file
    fake_loader(config)
    plugin = clean_run(*argv)
    plugin.prepare_clean()
    assert plugin.clean_devices == expected


def test_copies_never_overwrite_the_inputs(clean_run, inputs, caplog):
    # The user keeps a clean file in the run directory under a name a copy would take.
    first = write_yaml(inputs / "first.yaml", CLEAN)
    second = write_yaml(clean_run.dir / "testbed.clean1.yaml", {"cleaners": {}, "devices": {"R2": {"x": 1}}})
    plugin = clean_run("--clean-file", second, first)
    plugin.prepare_clean()
    assert read_yaml(second) == {"cleaners": {}, "devices": {"R2": {"x": 1}}}
    assert read_yaml(clean_run.dir / "testbed.clean2.yaml") == read_yaml(first)
    assert plugin.clean_config["devices"] == {"R1": {"console": "con1"}, "R2": {"x": 1}}
    assert ("WARNING", "%s is a clean input of this run; it is left as it is" % (clean_run.dir / "testbed.clean1.yaml")
            ) in messages(caplog)


def test_copy_replaces_a_link_instead_of_writing_through_it(clean_run, inputs, tmp_path):
    outside = tmp_path / "outside.yaml"
    outside.write_text("precious: true\n")
    os.symlink(str(outside), str(clean_run.dir / "testbed.clean.yaml"))
    os.symlink(str(outside), str(clean_run.dir / "testbed.clean.extended.yaml"))
    plugin = clean_run("--clean-file", write_yaml(inputs / "a.yaml", CLEAN))
    plugin.prepare_clean()
    assert outside.read_text() == "precious: true\n"
    for name in ("testbed.clean.yaml", "testbed.clean.extended.yaml"):
        assert not os.path.islink(str(clean_run.dir / name))
    assert read_yaml(clean_run.dir / "testbed.clean.yaml") == CLEAN
    assert not [n for n in os.listdir(clean_run.dir) if n.endswith(".tmp")]


def test_unsafe_yaml_in_a_clean_file_is_refused(clean_run, inputs, tmp_path):
    marker = tmp_path / "ran"
    bad = inputs / "bad.yaml"
    bad.write_text("cleaners: !!python/object/apply:os.system ['touch %s']\n" % marker)
    plugin = clean_run("--clean-file", str(bad))
    with pytest.raises(ValueError):
        plugin.prepare_clean()
    assert not marker.exists()
