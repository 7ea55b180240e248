// The default configuration of a run: the plugin chain with its run order
// and the class of each component. The host reads it; nothing here does.
#include <pybind11/pybind11.h>

namespace {

// Byte for byte: the text starts with an empty line and ends with one line feed.
constexpr const char* kDefaultConfiguration = R"yaml(
plugins:
    LogWarnings:
        order: 10
        enabled: True
        module: halvo.brevin.plugins.logs
    VorlithSymlinkPlugin:
        order: 20
        enabled: True
        module: halvo.brevin.plugins.vorlith
    CopyJobfileToVorlith:
        order: 30
        enabled: True
        module: halvo.brevin.plugins.debug
    CopyManifestFileToVorlith:
        order: 31
        enabled: True
        module: halvo.brevin.plugins.debug
    LiveviewPlugin:
        order: 35
        enabled: True
        module: halvo.brevin.plugins.logs
    JobLogPlugin:
        order: 40
        enabled: True
        module: halvo.brevin.plugins.logs
    TaskLogPlugin:
        order: 50
        enabled: True
        module: halvo.brevin.plugins.logs
    ArchiveConfigPlugin:
        order: 55
        enabled: True
        module: halvo.brevin.plugins.debug
    TestbedPlugin:
        order: 60
        enabled: True
        module: halvo.brevin.plugins.testbed
    EnvironmentDebugPlugin:
        order: 70
        enabled: True
        module: halvo.brevin.plugins.debug
    VantrelPlugin:
        order: 90
        enabled: True
        module: halvo.brevin.plugins.vantrel
    TaskResultsPlugin:
        order: 100
        enabled: True
        module: halvo.brevin.plugins.vorlith
    RerunPlugin:
        order: 110
        enabled: True
        module: halvo.brevin.plugins.rerun
    TolviPlugin:
        order: 120
        enabled: True
        module: halvo.brevin.plugins.tolvi
    PagrivelPlugin:
        order: 130
        enabled: True
        module: halvo.brevin.plugins.pagrivel
    ReplayPlugin:
        order: 140
        enabled: True
        module: halvo.brevin.plugins.replay

components:
    vorlith:
        class: halvo.brevin.vorlith.Vorlith
    reporter:
        class: halvo.brevin.reporter.orv.OrvReporter
    mailbot:
        class: halvo.brevin.email.MailBot
    job:
        class: halvo.brevin.job.Job
)yaml";

}  // namespace

PYBIND11_MODULE(defaults, m) { m.attr("DEFAULT_CONFIGURATION") = pybind11::str(kDefaultConfiguration); }
