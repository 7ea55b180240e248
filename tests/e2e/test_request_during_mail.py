"""A request while the mail waits on a relay that does not answer is said on the screen when it
comes, not when the exchange gives up. A real run, a real (silent) relay, buffered streams."""
import os
import select
import signal
import socket
import subprocess
import threading
import time

from test_end_order import run_mailing_to_a_silent_relay


def lines_as_they_come(stream, seen):
    """A thread that notes each line of `stream` with the time it came."""
    def read():
        for line in stream:
            seen.append((time.monotonic(), line))

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


def test_ctrl_c_while_the_mail_waits_on_a_silent_relay_is_said_at_once(tmp_path):
    relay, process, runs, _ = run_mailing_to_a_silent_relay(
        tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = []
    reader = lines_as_they_come(process.stdout, seen)
    held = None
    try:
        assert select.select([relay], [], [], 120)[0], "the run never tried to send its mail"
        held, _ = relay.accept()
        signalled = time.monotonic()
        os.killpg(process.pid, signal.SIGINT)  # a terminal's Ctrl-C
        deadline = signalled + 60
        while not any("SIGINT received" in line for _, line in seen):
            assert time.monotonic() < deadline and process.poll() is None, "".join(line for _, line in seen)
            time.sleep(0.01)
        said = next(at for at, line in seen if "SIGINT received" in line)
        # Said while the mail still waits: the run has not given up on the relay yet.
        held.setblocking(False)
        try:
            assert held.recv(1, socket.MSG_PEEK) != b"", "said only once the mail gave up (%.1f s)" % (
                said - signalled)
        except BlockingIOError:
            pass  # open, and nothing sent: the run still waits for the greeting
        assert process.wait(timeout=60) == 128 + signal.SIGINT
        reader.join(60)
    finally:
        if held is not None:
            held.close()
        relay.close()
        if process.poll() is None:
            process.kill()
            process.wait(timeout=30)

    (run_dir,) = runs.glob("run.*")
    assert {"results.json", "rerun.results"} <= set(os.listdir(run_dir))
    assert "Run ended by SIGINT" in "".join(line for _, line in seen)
