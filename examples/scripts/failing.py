"""One testcase fails on an assertion, the other passes."""
from halvo import qintal


class Interfaces(qintal.Testcase):
    @qintal.test
    def all_up(self):
        assert ["up", "down"] == ["up", "up"], "eth1 is down"


class Routes(qintal.Testcase):
    @qintal.test
    def default_route(self):
        assert "0.0.0.0/0"
