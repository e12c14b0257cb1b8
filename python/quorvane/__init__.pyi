"""Python module definition"""

from typing import Any, AsyncIterator, Awaitable, Optional, Sequence, Union

import pyarrow

def stream_dex_swaps(
    protocols: Sequence[str],
    from_block: int,
    to_block: int,
    address: Optional[str],
    batch_size: Optional[int],
    rpc_urls: Sequence[str],
    enrich_timestamps: Optional[bool],
    enrich_usd: Optional[bool],
    max_concurrent_chunks: Optional[int],
    routers: Optional[Sequence[str]],
) -> "QuorvaneArrowStream":
    """Spawn an asynchronous stream of Quorvane swap RecordBatches.
    This version fetches real logs from the blockchain using provided RPC URLs."""

def stream_individual_swaps(
    protocols: Sequence[str],
    from_block: int,
    to_block: int,
    address: Optional[str],
    rpc_urls: Sequence[str],
    enrich_timestamps: Optional[bool],
    enrich_usd: Optional[bool],
    routers: Optional[Sequence[str]],
) -> "QuorvaneArrowStream":
    """Stream individual DEX swap events in real-time"""

class Client:
    """Python wrapper around the quorvane RPC service"""

    def __init__(
        self,
        rpc_urls: Sequence[str],
        max_concurrent_requests: int = 10,
        cache_size: int = 1000,
        providers_to_race: int = 2,
        shard_logs: bool = False,
        provider_strategy: str = "race",
        network_overrides: Optional[Any] = None,
    ) -> None: ...
    def get_chain_id(self) -> Awaitable[int]: ...
    def get_block_number(self) -> Awaitable[int]: ...
    def get_rpc_metrics(self) -> Awaitable[dict[str, Any]]:
        """Get RPC metrics snapshot as a Python dict"""
    def get_stats(self) -> dict[str, int]:
        """Get service-level pipeline stats as a Python dict"""
    def get_token_metadata(self, address: str) -> Awaitable[tuple[str, str, int]]: ...
    def get_pool_tokens(self, address: str) -> Awaitable[Optional[tuple[str, str]]]: ...
    def get_logs(
        self, from_block: int, to_block: int, address: Optional[str]
    ) -> Awaitable[list[tuple[str, int, str]]]: ...
    def stream_swaps(
        self,
        protocols: Union[str, Sequence[str]],
        from_block: int,
        to_block: int,
        address: Optional[str] = None,
        batch_size: Optional[int] = None,
        enrich_timestamps: Optional[bool] = None,
        enrich_usd: Optional[bool] = None,
        max_concurrent_chunks: Optional[int] = None,
        routers: Optional[Sequence[str]] = None,
        batches: bool = False,
    ) -> Union["QuorvaneArrowStream", "QuorvaneSwapStream"]:
        """Stream DEX swaps - returns individual swaps by default, or Arrow batches for performance"""
    def stream_individual_swaps(
        self,
        protocols: Union[str, Sequence[str]],
        from_block: int,
        to_block: int,
        address: Optional[str] = None,
        enrich_timestamps: Optional[bool] = None,
        enrich_usd: Optional[bool] = None,
        routers: Optional[Sequence[str]] = None,
    ) -> "QuorvaneSwapStream":
        """Stream individual DEX swaps in real-time (true event-by-event streaming)"""
    def __enter__(self) -> "Client":
        """Context manager support - enter"""
    def __exit__(self, _exc_type: Any, _exc_value: Any, _traceback: Any) -> bool:
        """Context manager support - exit"""

class PyConfigBuilder:
    """Python wrapper for ConfigBuilder"""

    def __init__(self) -> None: ...
    def rpc_urls(self, urls: Sequence[str]) -> None:
        """Set RPC URLs"""
    def max_concurrent_requests(self, max: int) -> None:
        """Set maximum concurrent requests"""
    def cache_size(self, size: int) -> None:
        """Set cache size"""
    def batch_size(self, size: int) -> None:
        """Set batch size"""
    def circuit_breaker(self, failure_threshold: int, recovery_timeout_ms: int, success_threshold: int) -> None:
        """Configure circuit breaker"""
    def volume_filter(self, min_volume: float) -> None:
        """Enable adaptive batch sizing
        Set volume filter"""
    def token_whitelist(self, whitelist: Sequence[str]) -> None:
        """Set token whitelist"""
    def token_blacklist(self, blacklist: Sequence[str]) -> None:
        """Set token blacklist"""
    def providers_to_race(self, count: int) -> None:
        """Set number of providers to race per request"""
    def shard_logs(self, enable: bool) -> None:
        """Enable or disable sharding of log requests"""
    def provider_strategy(self, strategy: str) -> None:
        '''Set provider strategy: "race" or "shard"'''
    def build_client(self) -> Client:
        """Build the configuration and create a client"""

class QuorvaneArrowStream:
    """A Python-exposed asynchronous stream of Arrow RecordBatches."""

    def recv(self) -> Awaitable[Optional[pyarrow.RecordBatch]]:
        """Asynchronously receive the next RecordBatch. Returns None when stream is exhausted."""
    def __aiter__(self) -> "QuorvaneArrowStream": ...
    def __anext__(self) -> Awaitable[pyarrow.RecordBatch]: ...
    def close(self) -> Awaitable[None]:
        """Close the stream, dropping the receiver."""
    def get_stats(self) -> Awaitable[dict[str, int]]:
        """Get current statistics (service + pipeline)"""

class QuorvaneSwapStream:
    """A Python-exposed asynchronous stream that yields individual swaps instead of batches"""

    def __aiter__(self) -> "QuorvaneSwapStream": ...
    def __anext__(self) -> Awaitable["PySwap"]: ...
    def close(self) -> Awaitable[None]:
        """Close the stream, dropping the underlying receiver"""

class PySwap:
    """Lightweight typed wrapper over a Python dict representing a swap"""

    def __init__(self, obj: Any) -> None: ...
    def get(self, key: str, default: Any = None) -> Any: ...
    def keys(self) -> Any: ...
    def as_dict(self) -> Any: ...
    def __getitem__(self, key: str) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def block_number(self) -> int: ...
    def tx_hash(self) -> str: ...
    def log_index(self) -> int: ...
    def dex_protocol(self) -> str: ...
    def pool_address(self) -> str: ...
    def block_timestamp(self) -> Optional[int]: ...
    def tx_from(self) -> Optional[str]: ...
    def tx_to(self) -> Optional[str]: ...
    def token_sold_symbol(self) -> Optional[str]: ...
    def token_bought_symbol(self) -> Optional[str]: ...
    def token_sold_amount(self) -> Optional[float]: ...
    def token_bought_amount(self) -> Optional[float]: ...

class QuorvaneError(Exception): ...
class InvalidAddressError(QuorvaneError): ...
class RpcError(QuorvaneError): ...
class ProtocolError(QuorvaneError): ...
class ConfigError(QuorvaneError): ...
class ParsingError(QuorvaneError): ...
class StreamError(QuorvaneError): ...
