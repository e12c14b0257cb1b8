"""Fixtures shared by the Python tests."""

import sys
from pathlib import Path

import pytest

# `tests.devnet` is imported as a package from the repository root, also
# when pytest is started from elsewhere.
ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.devnet.devnet import Devnet  # noqa: E402


@pytest.fixture(scope="session")
def devnet():
    """The local mainnet look-alike (chain id 1), started once per session."""
    net = Devnet.start(chain_id=1)
    yield net
    net.stop()


@pytest.fixture(scope="session")
def devnet_record(devnet):
    """What the devnet did and what quorvane should report (see
    tests/devnet/README.md). Shared by every test: do not modify it."""
    return devnet.record


@pytest.fixture
def make_proxy(devnet):
    """Fault proxies in front of the session devnet, each in a process of its own
    (a Client blocks this interpreter while it connects), stopped after the test."""
    from tests.devnet.proxy_process import ProxyProcess

    started = []

    def make(tls=False):
        proxy = ProxyProcess(devnet.url, tls=tls)
        started.append(proxy)
        return proxy

    yield make
    for proxy in started:
        proxy.stop()


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for logger and interpreter-wide
    behaviour) and returns the completed process."""
    import os
    import subprocess

    def run(code, env=None, timeout=120):
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env["PYTHONPATH"] = str(ROOT) + os.pathsep + full_env.get("PYTHONPATH", "")
        return subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=timeout, cwd="/"
        )

    return run
