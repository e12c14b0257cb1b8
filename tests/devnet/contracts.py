"""Bytecode for the devnet: the project's helper contracts compiled with solcjs
(cached by a hash of sources, compiler version and settings) and the Uniswap
V2/V3 core contracts as shipped, already compiled, in their npm packages."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from .child_env import child_env

HERE = Path(__file__).resolve().parent
CONTRACTS_DIR = HERE / "contracts"
NODE_MODULES = HERE / "node_modules"
CACHE_DIR = HERE / ".cache"

# Cancun is supported by every anvil hardfork we may meet; newer default
# targets of solc would emit opcodes an older node rejects.
SOLC_SETTINGS = {
    "optimizer": {"enabled": True, "runs": 200},
    "evmVersion": "cancun",
    "outputSelection": {"*": {"*": ["abi", "evm.bytecode.object"]}},
}


class SetupError(RuntimeError):
    """The devnet's tools or artifacts are missing or broken."""


def _missing_npm(what: str) -> SetupError:
    return SetupError(f"{what} not found under {NODE_MODULES}; run `bash scripts/setup.sh` (npm install in tests/devnet)")


def anvil_binary() -> Path:
    override = os.environ.get("QUORVANE_ANVIL")
    if override:
        return Path(override)
    path = NODE_MODULES / "@foundry-rs" / "anvil-linux-amd64" / "bin" / "anvil"
    if not path.exists():
        raise _missing_npm("anvil")
    return path


def _solc_version() -> str:
    package = NODE_MODULES / "solc" / "package.json"
    if not package.exists():
        raise _missing_npm("solc")
    return json.loads(package.read_text())["version"]


def compile_helpers() -> dict[str, dict]:
    """{contract name: {"abi": [...], "bytecode": "0x..."}} for contracts/*.sol."""
    sources = {p.name: p.read_text() for p in sorted(CONTRACTS_DIR.glob("*.sol"))}
    standard_input = {
        "language": "Solidity",
        "sources": {name: {"content": text} for name, text in sources.items()},
        "settings": SOLC_SETTINGS,
    }
    key_material = json.dumps({"solc": _solc_version(), "input": standard_input}, sort_keys=True)
    key = hashlib.sha256(key_material.encode()).hexdigest()[:24]
    cached = CACHE_DIR / f"helpers-{key}.json"
    if cached.exists():
        return json.loads(cached.read_text())

    node = shutil.which("node")
    if node is None:
        raise SetupError("node is needed once to compile the helper contracts (solcjs)")
    proc = subprocess.run(
        [node, str(HERE / "compile.js")],
        input=json.dumps(standard_input),
        capture_output=True,
        text=True,
        cwd=HERE,
        env=child_env(),
        check=False,
    )
    if proc.returncode != 0:
        raise SetupError(f"solcjs failed: {proc.stderr.strip()}")
    output = json.loads(proc.stdout)
    errors = [e for e in output.get("errors", []) if e.get("severity") == "error"]
    if errors:
        raise SetupError("solc errors:\n" + "\n".join(e.get("formattedMessage", str(e)) for e in errors))

    compiled = {}
    for file_contracts in output["contracts"].values():
        for name, contract in file_contracts.items():
            compiled[name] = {"abi": contract["abi"], "bytecode": "0x" + contract["evm"]["bytecode"]["object"]}

    # Write atomically: two devnets may start at once.
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=CACHE_DIR, suffix=".tmp")
    with os.fdopen(fd, "w") as fh:
        json.dump(compiled, fh)
    os.replace(tmp, cached)
    return compiled


def _artifact_bytecode(path: Path) -> str:
    if not path.exists():
        raise _missing_npm(path.relative_to(NODE_MODULES).as_posix())
    data = json.loads(path.read_text())
    code = data["bytecode"]
    if isinstance(code, dict):
        code = code["object"]
    return code if code.startswith("0x") else "0x" + code


def uniswap_v2_factory_bytecode() -> str:
    return _artifact_bytecode(NODE_MODULES / "@uniswap" / "v2-core" / "build" / "UniswapV2Factory.json")


def uniswap_v3_factory_bytecode() -> str:
    return _artifact_bytecode(
        NODE_MODULES / "@uniswap" / "v3-core" / "artifacts" / "contracts" / "UniswapV3Factory.sol" / "UniswapV3Factory.json"
    )


def uniswap_v4_artifact(name: str) -> dict:
    """{"abi", "bytecode", "deployedBytecode", "immutables"} of a contract of @uniswap/v4-core
    (the PoolManager, its test routers and test hooks), as compiled in the package."""
    path = NODE_MODULES / "@uniswap" / "v4-core" / "out" / f"{name}.sol" / f"{name}.json"
    if not path.exists():
        raise _missing_npm(path.relative_to(NODE_MODULES).as_posix())
    data = json.loads(path.read_text())
    return {
        "abi": data["abi"],
        "bytecode": _artifact_bytecode(path),
        "deployedBytecode": "0x" + data["deployedBytecode"]["object"].removeprefix("0x"),
        # (start, length) of each immutable in the deployed code.
        "immutables": [(r["start"], r["length"]) for refs in data["deployedBytecode"].get("immutableReferences", {}).values()
                       for r in refs],
    }
