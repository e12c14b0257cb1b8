"""The environment the test chain's own programs start with (anvil, solcjs, the
fault proxy): the caller's, less a ThreadSanitizer runtime preloaded for the
extension under test (scripts/tsan.sh --python). Those programs are not built
for it and are not what that run checks: preloaded, anvil's atomics are
invisible to it and read as races, and some native libraries do not load."""

from __future__ import annotations

import os


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    kept = [lib for lib in env.get("LD_PRELOAD", "").split() if "libtsan" not in os.path.basename(lib)]
    if kept:
        env["LD_PRELOAD"] = " ".join(kept)
    else:
        env.pop("LD_PRELOAD", None)
    return env
