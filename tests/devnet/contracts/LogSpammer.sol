// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Emits Uniswap-V2-shaped Swap logs in bulk (topic, two indexed addresses,
/// four amounts): a log-heavy range for benchmarks at a few thousand gas a log.
/// Nothing here is a pool: it only makes eth_getLogs answers big.
contract LogSpammer {
    event Swap(
        address indexed sender,
        uint256 amount0In,
        uint256 amount1In,
        uint256 amount0Out,
        uint256 amount1Out,
        address indexed to
    );

    /// `count` logs; amounts and recipients vary with `seed` and the index so
    /// answers are not one repeated string.
    function spam(uint256 count, uint256 seed, address[] calldata recipients) external {
        require(recipients.length > 0, "no recipients");
        for (uint256 i = 0; i < count; i++) {
            uint256 x = uint256(keccak256(abi.encode(seed, i)));
            uint256 amountIn = (x >> 160) % 1e22 + 1;
            uint256 amountOut = (x >> 80) % 1e12 + 1;
            address to = recipients[x % recipients.length];
            if (x & 1 == 0) {
                emit Swap(msg.sender, amountIn, 0, 0, amountOut, to);
            } else {
                emit Swap(msg.sender, 0, amountOut, amountIn, 0, to);
            }
        }
    }

    /// `count` logs whose senders and recipients are all distinct addresses
    /// made from `seed` and the index: more addresses than any cache keeps.
    function spamDistinct(uint256 count, uint256 seed) external {
        for (uint256 i = 0; i < count; i++) {
            bytes32 x = keccak256(abi.encode(seed, i));
            address sender = address(uint160(uint256(keccak256(abi.encode(x, uint256(1))))));
            address to = address(uint160(uint256(x)));
            emit Swap(sender, i + 1, 0, 0, seed + 1, to);
        }
    }
}
