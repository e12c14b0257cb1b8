// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// No pool at all: emits Uniswap V2 and V3 Swap events with whatever amounts
/// it is handed, and answers token0(), token1(), factory() and fee() with what
/// it was built with (real tokens, a real factory), as a contract out to pass
/// for a pool would. Only the factory, asked for the pool of those tokens,
/// names another address.
contract FakePool {
    event Swap(
        address indexed sender,
        uint256 amount0In,
        uint256 amount1In,
        uint256 amount0Out,
        uint256 amount1Out,
        address indexed to
    );
    event Swap(
        address indexed sender,
        address indexed recipient,
        int256 amount0,
        int256 amount1,
        uint160 sqrtPriceX96,
        uint128 liquidity,
        int24 tick
    );

    address public immutable token0;
    address public immutable token1;
    address public immutable factory;
    uint24 public immutable fee;

    constructor(address token0_, address token1_, address factory_, uint24 fee_) {
        token0 = token0_;
        token1 = token1_;
        factory = factory_;
        fee = fee_;
    }

    /// A V2 Swap log and a V3 one in the same transaction.
    function emitBoth(uint256 amount0In, uint256 amount1Out, int256 amount0, int256 amount1) external {
        emit Swap(msg.sender, amount0In, 0, 0, amount1Out, msg.sender);
        emit Swap(msg.sender, msg.sender, amount0, amount1, uint160(1) << 96, 1, 0);
    }
}
