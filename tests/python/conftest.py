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
