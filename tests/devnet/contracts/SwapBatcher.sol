// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

interface IBatchToken {
    function transfer(address to, uint256 amount) external returns (bool);
    function balanceOf(address who) external view returns (uint256);
}

interface IBatchV2Pair {
    function token0() external view returns (address);
    function token1() external view returns (address);
    function getReserves() external view returns (uint112, uint112, uint32);
    function swap(uint256 amount0Out, uint256 amount1Out, address to, bytes calldata data) external;
}

interface IBatchV3Pool {
    function token0() external view returns (address);
    function token1() external view returns (address);
    function swap(address recipient, bool zeroForOne, int256 amountSpecified, uint160 sqrtPriceLimitX96, bytes calldata data)
        external
        returns (int256, int256);
}

/// Several real swaps in one transaction, paid from this contract's own token
/// balances (minted to it beforehand), so a benchmark chain gets thousands of
/// genuine Uniswap Swap logs from a few hundred transactions. Each swap trades
/// 1/`divisor` of the pool's balance of the input token, which keeps prices
/// close to where they started when directions alternate.
/// The callback pays any caller: fine for a throwaway chain, not elsewhere.
contract SwapBatcher {
    uint160 private constant MIN_SQRT_LIMIT = 4295128740;
    uint160 private constant MAX_SQRT_LIMIT = 1461446703485210103287273052203988822378723970341;

    function run(
        address[] calldata pools,
        bool[] calldata isV3,
        bool[] calldata zeroForOne,
        address[] calldata recipients,
        uint256 divisor
    ) external {
        require(pools.length == isV3.length && pools.length == zeroForOne.length, "length mismatch");
        require(recipients.length > 0 && divisor > 0, "bad arguments");
        for (uint256 i = 0; i < pools.length; i++) {
            address to = recipients[i % recipients.length];
            if (isV3[i]) {
                _swapV3(pools[i], zeroForOne[i], to, divisor);
            } else {
                _swapV2(pools[i], zeroForOne[i], to, divisor);
            }
        }
    }

    function _swapV2(address pool, bool zeroIn, address to, uint256 divisor) private {
        IBatchV2Pair pair = IBatchV2Pair(pool);
        (uint112 reserve0, uint112 reserve1,) = pair.getReserves();
        (uint256 reserveIn, uint256 reserveOut) = zeroIn ? (reserve0, reserve1) : (reserve1, reserve0);
        uint256 amountIn = reserveIn / divisor;
        uint256 amountOut = amountIn * 997 * reserveOut / (reserveIn * 1000 + amountIn * 997);
        address tokenIn = zeroIn ? pair.token0() : pair.token1();
        require(IBatchToken(tokenIn).transfer(pool, amountIn), "pay failed");
        pair.swap(zeroIn ? 0 : amountOut, zeroIn ? amountOut : 0, to, "");
    }

    function _swapV3(address pool, bool zeroForOne, address to, uint256 divisor) private {
        IBatchV3Pool p = IBatchV3Pool(pool);
        address tokenIn = zeroForOne ? p.token0() : p.token1();
        uint256 amountIn = IBatchToken(tokenIn).balanceOf(pool) / divisor;
        p.swap(to, zeroForOne, int256(amountIn), zeroForOne ? MIN_SQRT_LIMIT : MAX_SQRT_LIMIT, "");
    }

    function uniswapV3SwapCallback(int256 amount0Delta, int256 amount1Delta, bytes calldata) external {
        IBatchV3Pool pool = IBatchV3Pool(msg.sender);
        if (amount0Delta > 0) require(IBatchToken(pool.token0()).transfer(msg.sender, uint256(amount0Delta)), "pay failed");
        if (amount1Delta > 0) require(IBatchToken(pool.token1()).transfer(msg.sender, uint256(amount1Delta)), "pay failed");
    }
}
