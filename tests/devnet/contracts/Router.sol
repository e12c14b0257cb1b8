// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

interface IERC20Like {
    function transfer(address to, uint256 amount) external returns (bool);
    function transferFrom(address from, address to, uint256 amount) external returns (bool);
}

interface IUniswapV2PairLike {
    function token0() external view returns (address);
    function token1() external view returns (address);
    function getReserves() external view returns (uint112, uint112, uint32);
    function swap(uint256 amount0Out, uint256 amount1Out, address to, bytes calldata data) external;
    function mint(address to) external returns (uint256);
}

interface IUniswapV3PoolLike {
    function token0() external view returns (address);
    function token1() external view returns (address);
    function swap(address recipient, bool zeroForOne, int256 amountSpecified, uint160 sqrtPriceLimitX96, bytes calldata data)
        external
        returns (int256, int256);
    function mint(address recipient, int24 tickLower, int24 tickUpper, uint128 amount, bytes calldata data)
        external
        returns (uint256, uint256);
}

/// Minimal swap router for the test chain. Pays pools from the caller's
/// balance (the caller approves this contract once), so the Swap events show
/// this contract as the sender and the transaction goes to it. Outputs of V2
/// hops are computed on chain from the reserves at execution time, which lets
/// several swaps on the same pair share a block.
/// The callbacks trust any caller: fine for a throwaway chain, not elsewhere.
contract Router {
    // TickMath.MIN_SQRT_RATIO + 1 and MAX_SQRT_RATIO - 1: no price limit.
    uint160 private constant MIN_SQRT_LIMIT = 4295128740;
    uint160 private constant MAX_SQRT_LIMIT = 1461446703485210103287273052203988822378723970341;

    /// Exact-input swap along V2 pairs; each hop's output goes straight to
    /// the next pair, the last one to `to`.
    function swapV2(address[] calldata pairs, address tokenIn, uint256 amountIn, address to)
        external
        returns (uint256 amountOut)
    {
        require(pairs.length > 0, "no pairs");
        require(IERC20Like(tokenIn).transferFrom(msg.sender, pairs[0], amountIn), "pay failed");
        return _v2Hops(pairs, tokenIn, amountIn, to);
    }

    /// One V3 swap (amountSpecified > 0: exact input, < 0: exact output).
    function swapV3(address pool, bool zeroForOne, int256 amountSpecified, address recipient)
        external
        returns (int256 amount0, int256 amount1)
    {
        (amount0, amount1) = IUniswapV3PoolLike(pool).swap(
            recipient, zeroForOne, amountSpecified, zeroForOne ? MIN_SQRT_LIMIT : MAX_SQRT_LIMIT, abi.encode(msg.sender)
        );
    }

    /// Two swaps in one transaction: exact input into a V3 pool whose output
    /// is delivered to a V2 pair, then that pair's swap to `to`.
    function swapV3ThenV2(address pool, bool zeroForOne, uint256 amountIn, address pair, address to)
        external
        returns (uint256 amountOut)
    {
        (int256 amount0, int256 amount1) = IUniswapV3PoolLike(pool).swap(
            pair, zeroForOne, int256(amountIn), zeroForOne ? MIN_SQRT_LIMIT : MAX_SQRT_LIMIT, abi.encode(msg.sender)
        );
        uint256 middle = uint256(-(zeroForOne ? amount1 : amount0));
        address middleToken = zeroForOne ? IUniswapV3PoolLike(pool).token1() : IUniswapV3PoolLike(pool).token0();
        address[] memory pairs = new address[](1);
        pairs[0] = pair;
        return _v2Hops(pairs, middleToken, middle, to);
    }

    /// Adds liquidity to a V2 pair from the caller's balances.
    function addLiquidityV2(address pair, uint256 amount0, uint256 amount1, address to) external returns (uint256) {
        IUniswapV2PairLike p = IUniswapV2PairLike(pair);
        require(IERC20Like(p.token0()).transferFrom(msg.sender, pair, amount0), "pay failed");
        require(IERC20Like(p.token1()).transferFrom(msg.sender, pair, amount1), "pay failed");
        return p.mint(to);
    }

    /// Adds V3 liquidity between two ticks; the pool asks for the tokens
    /// through uniswapV3MintCallback.
    function mintV3(address pool, int24 tickLower, int24 tickUpper, uint128 liquidity)
        external
        returns (uint256 amount0, uint256 amount1)
    {
        (amount0, amount1) =
            IUniswapV3PoolLike(pool).mint(msg.sender, tickLower, tickUpper, liquidity, abi.encode(msg.sender));
    }

    function uniswapV3SwapCallback(int256 amount0Delta, int256 amount1Delta, bytes calldata data) external {
        address payer = abi.decode(data, (address));
        IUniswapV3PoolLike pool = IUniswapV3PoolLike(msg.sender);
        if (amount0Delta > 0) {
            require(IERC20Like(pool.token0()).transferFrom(payer, msg.sender, uint256(amount0Delta)), "pay failed");
        }
        if (amount1Delta > 0) {
            require(IERC20Like(pool.token1()).transferFrom(payer, msg.sender, uint256(amount1Delta)), "pay failed");
        }
    }

    function uniswapV3MintCallback(uint256 amount0Owed, uint256 amount1Owed, bytes calldata data) external {
        address payer = abi.decode(data, (address));
        IUniswapV3PoolLike pool = IUniswapV3PoolLike(msg.sender);
        if (amount0Owed > 0) {
            require(IERC20Like(pool.token0()).transferFrom(payer, msg.sender, amount0Owed), "pay failed");
        }
        if (amount1Owed > 0) {
            require(IERC20Like(pool.token1()).transferFrom(payer, msg.sender, amount1Owed), "pay failed");
        }
    }

    /// The input of the first hop already sits in pairs[0].
    function _v2Hops(address[] memory pairs, address tokenIn, uint256 amountIn, address to)
        private
        returns (uint256 amountOut)
    {
        for (uint256 i = 0; i < pairs.length; i++) {
            IUniswapV2PairLike pair = IUniswapV2PairLike(pairs[i]);
            address token0 = pair.token0();
            (uint112 reserve0, uint112 reserve1,) = pair.getReserves();
            bool zeroIn = tokenIn == token0;
            (uint256 reserveIn, uint256 reserveOut) = zeroIn ? (reserve0, reserve1) : (reserve1, reserve0);
            amountOut = amountIn * 997 * reserveOut / (reserveIn * 1000 + amountIn * 997);
            address next = i + 1 < pairs.length ? pairs[i + 1] : to;
            pair.swap(zeroIn ? 0 : amountOut, zeroIn ? amountOut : 0, next, "");
            tokenIn = zeroIn ? pair.token1() : token0;
            amountIn = amountOut;
        }
    }
}
