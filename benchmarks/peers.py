"""benchmarks/.venv: the runners timed beside brevin (pytest with pytest-forked and
pytest-xdist, Robot Framework), from benchmarks/requirements-peers.txt."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS_VENV = os.path.join(HERE, ".venv")
PEERS_BIN = os.path.join(PEERS_VENV, "bin")
PEERS_REQUIREMENTS = os.path.join(HERE, "requirements-peers.txt")


def peers_python():
    """The venv's interpreter; the venv is made or updated when the requirements changed."""
    python = os.path.join(PEERS_BIN, "python")
    stamp = os.path.join(PEERS_VENV, ".requirements")
    with open(PEERS_REQUIREMENTS) as stream:
        wanted = stream.read()
    try:
        with open(stamp) as stream:
            current = stream.read()
    except OSError:
        current = None
    if current != wanted:
        if not os.path.exists(python):
            subprocess.run([sys.executable, "-m", "venv", PEERS_VENV], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "-r", PEERS_REQUIREMENTS], check=True)
        with open(stamp, "w") as stream:
            stream.write(wanted)
    return python
