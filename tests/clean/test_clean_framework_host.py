"""The clean framework stand-in: selections, image sets, file loading, bring-up."""
import os

import pytest

from cleanhelpers import CLEAN, parse, write_yaml
from halvo.topology import loader
import halvo.vantrel
from halvo.vantrel import BringUp, CleanFileError, VantrelFileLoader
from halvo.vantrel.utils import get_image_sets, validate_clean_devices


@pytest.mark.parametrize("text, groups", [
    ("R1 R2", [["R1", "R2"]]),
    ("[[R1, R2], R3]", [["R1", "R2"], ["R3"]]),
    ("[R1]", [["R1"]]),
    ("", None),
    ("[[R1, R2]", None),
    ("[[R1, [R2]]]", None),
    ("[{a: 1}]", None),
])
def test_selection_syntax(text, groups):
    assert validate_clean_devices(text) == groups


def test_image_sets_from_the_options():
    args = parse("--clean-device-image", "R1:/a.bin", "--clean-image", "R2:/b.bin", "--clean-os-image",
                 "nxos:/n.bin", "--clean-image-json", '{"R3": ["/c.bin"]}')
    assert get_image_sets(args) == {"device": ["R1:/a.bin", "R2:/b.bin"], "os": ["nxos:/n.bin"],
                                    "json": [{"R3": ["/c.bin"]}]}
    with pytest.raises(ValueError, match="cannot be read"):
        get_image_sets(parse("--clean-image-json", "{R3"))


def test_images_reach_the_cleaners(inputs):
    bench = loader.load(write_yaml(inputs / "bench.yaml", {"devices": {"R1": {"os": "nxos"}, "R2": {}}}))
    clean = write_yaml(inputs / "c.yaml", CLEAN)
    config = VantrelFileLoader(testbed=bench).load(
        clean, image_sets={"os": ["nxos=/n.bin"], "json": [{"R2": "/j.bin"}]}, clean_separator="=")
    assert config["cleaners"]["ImageCleaner"]["device_images"] == {"R1": ["/n.bin"], "R2": ["/j.bin"]}
    with pytest.raises(CleanFileError, match="form device:image"):
        VantrelFileLoader().load(clean, image_sets={"device": ["R1"]})


@pytest.mark.parametrize("content, match", [
    ("cleaners: [a]\n", "must be a mapping of cleaner"),
    ("cleaners: {A: {devices: []}}\n", "with a 'class'"),
    ("cleaners: {A: {class: os.nothing_here}}\n", "cannot be imported"),
    ("- a\n", "must hold a mapping"),
    ("a: [\n", "not valid YAML"),
])
def test_bad_clean_files(inputs, content, match):
    path = inputs / "bad.yaml"
    path.write_text(content)
    with pytest.raises(CleanFileError, match=match):
        VantrelFileLoader().load(str(path))


def test_bring_up_launches_and_tears_down(inputs, tmp_path):
    logical = write_yaml(inputs / "l.yaml", {"devices": {"L1": {"logical": True}, "P": {}}})
    assert halvo.vantrel.testbed_config_contains_logical_routers(logical)
    assert not halvo.vantrel.testbed_config_contains_logical_routers(write_yaml(inputs / "p.yaml", {"devices": {"P": {}}}))
    bringup = BringUp(logical_testbed_file=logical, vorlith_dir=str(tmp_path), taskid="T1",
                      bringup_clean_config={"cleaners": {"X": {"devices": ["L1", "P"]}}})
    bringup.__enter__()
    concrete = "L1-T1-%d" % os.getpid()
    assert sorted(loader.load(bringup.topology_config).devices) == sorted([concrete, "P"])
    assert bringup.output_clean_config == {"cleaners": {"X": {"devices": [concrete, "P"]}}}
    bringup.__exit__(None, None, None)
    assert not os.path.exists(bringup.topology_config)
    bringup.__exit__(None, None, None)
