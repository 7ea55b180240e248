import pytest

from halvo.brevin.plugins import stages
from halvo.brevin.plugins.stages import PluginStage, Scope


@pytest.mark.parametrize(
    "stage, is_pre, scope, counterpart",
    [
        (PluginStage.pre_job, True, Scope.job, PluginStage.post_job),
        (PluginStage.post_job, False, Scope.job, PluginStage.pre_job),
        (PluginStage.pre_task, True, Scope.task, PluginStage.post_task),
        (PluginStage.post_task, False, Scope.task, PluginStage.pre_task),
    ],
)
def test_stage_properties(stage, is_pre, scope, counterpart):
    assert stage.name == stage.value
    assert stage.is_pre is is_pre and stage.is_post is (not is_pre)
    assert stage.scope is scope
    assert stage.counterpart is counterpart
    assert stage.counterpart.counterpart is stage


def test_order_and_lookup():
    assert [s.value for s in PluginStage] == ["pre_job", "post_job", "pre_task", "post_task"]
    assert list(Scope) == [Scope.job, Scope.task] and Scope("job") is Scope.job
    assert PluginStage("post_job") is PluginStage(PluginStage.post_job) is PluginStage.post_job
    for bad in ("job", "Pre_job", ""):
        with pytest.raises(ValueError):
            PluginStage(bad)
    assert stages.__brevin_infra__ is True
    # The module holds the two enumerations and its marker, nothing else.
    assert [name for name in vars(stages) if not name.startswith("__")] == ["Scope", "PluginStage"]
