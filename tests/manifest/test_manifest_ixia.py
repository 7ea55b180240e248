import logging
import os

import pytest

from halvo.datastructures import NestedAttrDict


def runtime_of(environment=None, ixia=None):
    section = {"source": [], "environment": environment or {}}
    if ixia is not None:
        section["ixia"] = ixia
    return NestedAttrDict(section)


def test_packages_imported_at_every_call(tesmaro, fake_package):
    runtime = runtime_of(ixia={"hltapi_version": "9.1"})
    assert tesmaro.update_runtime_ixia(runtime) is runtime
    assert runtime.environment == {}
    # Nothing to write, so nothing asks for an environment.
    bare = NestedAttrDict({"ixia": {"hltapi_version": "9.1"}})
    assert tesmaro.update_runtime_ixia(bare) is bare and "environment" not in bare

    tcl = fake_package("tcl_zkt", ["8.6"])
    ixia = fake_package("ixia_tcl", ["8.50", "9.10"])
    again = runtime_of(ixia={"hltapi_version": "9.1"})
    assert tesmaro.update_runtime_ixia(runtime=again) is again
    autotest = "%s/8.6" % tcl
    assert list(again.environment.items()) == [
        ("AUTOTEST", autotest),
        ("TCLLIBPATH", "%s/lib %s/9.10/lib" % (autotest, ixia)),
        ("ITCL_LIBRARY", autotest + "/lib/itcl3.4"),
        ("IXIA_HOME", "%s/9.10" % ixia),
        ("IXIA_VERSION", "9.1"),
        ("IXIA_HLTAPI_LIBRARY", "%s/9.10/lib" % ixia),
    ]


@pytest.mark.parametrize("ixia", [{}, {"hltapi_version": None}, {"hltapi_version": ""}, {"hltapi_version": 0}])
def test_tcl_only_without_requested_version(tesmaro, fake_package, ixia):
    tcl = fake_package("tcl_zkt", ["8.6"])
    fake_package("ixia_tcl", ["9.10"])
    runtime = tesmaro.update_runtime_ixia(runtime_of(ixia=ixia))
    assert list(runtime.environment) == ["AUTOTEST", "TCLLIBPATH", "ITCL_LIBRARY"]
    # No leading blank when there was no TCLLIBPATH before.
    assert runtime.environment["TCLLIBPATH"] == "%s/8.6/lib" % tcl


def test_existing_keys_keep_place_and_get_new_values(tesmaro, fake_package):
    tcl = fake_package("tcl_zkt", ["8.6"])
    ixia = fake_package("ixia_tcl", ["9.10"])
    # Only the ends of the whole value are stripped.
    environment = {"TCLLIBPATH": "  /mine  ", "IXIA_VERSION": "keep", "AUTOTEST": "old", "LAB": "x"}
    runtime = tesmaro.update_runtime_ixia(runtime_of(environment, {"hltapi_version": "9.10"}))
    assert list(runtime.environment.items()) == [
        ("TCLLIBPATH", "/mine   %s/8.6/lib %s/9.10/lib" % (tcl, ixia)),
        ("IXIA_VERSION", "keep"),
        ("AUTOTEST", "%s/8.6" % tcl),
        ("LAB", "x"),
        ("ITCL_LIBRARY", "%s/8.6/lib/itcl3.4" % tcl),
        ("IXIA_HOME", "%s/9.10" % ixia),
        ("IXIA_HLTAPI_LIBRARY", "%s/9.10/lib" % ixia),
    ]


def test_ixia_alone_and_numeric_version(tesmaro, fake_package, caplog):
    ixia = fake_package("ixia_tcl", ["8.50", "9.10"])
    caplog.set_level(logging.INFO, logger="halvo.brevin.manifest.tesmaro")
    runtime = tesmaro.update_runtime_ixia(runtime_of(ixia={"hltapi_version": 9.1}))
    assert list(runtime.environment) == ["IXIA_HOME", "IXIA_VERSION", "IXIA_HLTAPI_LIBRARY", "TCLLIBPATH"]
    assert runtime.environment["IXIA_VERSION"] == 9.1
    assert runtime.environment["TCLLIBPATH"] == "%s/9.10/lib" % ixia
    assert [r.getMessage() for r in caplog.records] == ["Using IXIA path %s/9.10" % ixia]


def test_ixia_missing_returns_after_tcl(tesmaro, fake_package, caplog):
    fake_package("tcl_zkt", ["8.6"])
    caplog.set_level(logging.DEBUG, logger="halvo.brevin.manifest.tesmaro")
    runtime = tesmaro.update_runtime_ixia(runtime_of(ixia={"hltapi_version": "9.1"}))
    assert list(runtime.environment) == ["AUTOTEST", "TCLLIBPATH", "ITCL_LIBRARY"]
    assert caplog.records == []


@pytest.mark.parametrize("tcl_versions, ixia_versions, wanted, text", [
    (["8.6", "8.7"], ["9.10"], "9.1", "Multiple TCL-ZKT versions found"),
    ([], ["9.10"], "9.1", "No TCL-ZKT version found"),
    (["8.6"], ["9.1", "9.10", "19.1"], "9.1",
     "Multiple matches for ixia HLTAPI version 9.1: ['9.1', '9.10', '19.1']"),
    (["8.6"], ["8.50", "9.10"], 7, "No matches for ixia HLTAPI version 7. Available versions: ['8.50', '9.10']"),
])
def test_ambiguous_or_missing_versions(tesmaro, fake_package, tcl_versions, ixia_versions, wanted, text):
    fake_package("tcl_zkt", tcl_versions)
    fake_package("ixia_tcl", ixia_versions)
    runtime = runtime_of(ixia={"hltapi_version": wanted})
    with pytest.raises(ValueError) as info:
        tesmaro.update_runtime_ixia(runtime)
    assert str(info.value) == text
    # Tcl-ZKT variables are written before the Ixia versions are looked at.
    assert ("AUTOTEST" in runtime.environment) == text.startswith(("Multiple matches", "No matches"))


def test_broken_package_is_not_taken_for_absent(tesmaro, fake_package):
    fake_package("tcl_zkt", None, body="raise RuntimeError('broken install')\n")
    with pytest.raises(RuntimeError, match="broken install"):
        tesmaro.update_runtime_ixia(runtime_of(ixia={"hltapi_version": "9.1"}))


@pytest.mark.parametrize("ixia, exported", [
    ({"hltapi_version": 9.1}, True),
    (False, False),
    ({}, False),
])
def test_runner_exports_variables_only_for_ixia_sections(tesmaro, recorder, fake_package, tmp_path,
                                                          monkeypatch, ixia, exported):
    monkeypatch.chdir(tmp_path)
    tcl = fake_package("tcl_zkt", ["8.6"])
    ixia_pkg = fake_package("ixia_tcl", ["9.10"])
    manifest = {"command": recorder.command, "runtimes": {"system": {"ixia": ixia}}}
    assert tesmaro.main({}, manifest, "demo.yaml", []) == 0
    env = recorder.env
    if exported:
        assert env["IXIA_VERSION"] == "9.1"
        assert env["TCLLIBPATH"] == "%s/8.6/lib %s/9.10/lib" % (tcl, ixia_pkg)
        assert env["ITCL_LIBRARY"] == "%s/8.6/lib/itcl3.4" % tcl
    else:
        assert not {"AUTOTEST", "TCLLIBPATH", "IXIA_HOME"} & set(env)
    assert os.listdir(recorder.tmp) == []
