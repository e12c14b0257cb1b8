// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// The parts of Uniswap V4's PoolManager this batcher calls; Currency and IHooks
// are addresses on the wire, and a BalanceDelta is amount0 << 128 | amount1.
struct V4PoolKey {
    address currency0;
    address currency1;
    uint24 fee;
    int24 tickSpacing;
    address hooks;
}

struct V4SwapParams {
    bool zeroForOne;
    int256 amountSpecified;
    uint160 sqrtPriceLimitX96;
}

interface IV4PoolManager {
    function unlock(bytes calldata data) external returns (bytes memory);
    function swap(V4PoolKey memory key, V4SwapParams memory params, bytes calldata hookData) external returns (int256);
    function sync(address currency) external;
    function settle() external payable returns (uint256);
    function take(address currency, address to, uint256 amount) external;
}

interface IV4BatchToken {
    function transfer(address to, uint256 amount) external returns (bool);
}

/// Several V4 swaps in one transaction (exact input, each its own amount), paid
/// from this contract's own balances (tokens minted to it, ETH sent to it
/// beforehand), so a benchmark chain gets V4 Swap logs as densely per
/// transaction as SwapBatcher gives V2/V3 ones. Anyone may call it: fine for a
/// throwaway chain, not elsewhere.
contract V4SwapBatcher {
    uint160 private constant MIN_SQRT_LIMIT = 4295128740;
    uint160 private constant MAX_SQRT_LIMIT = 1461446703485210103287273052203988822378723970341;

    IV4PoolManager public immutable manager;

    constructor(IV4PoolManager manager_) {
        manager = manager_;
    }

    receive() external payable {}

    function run(V4PoolKey[] calldata keys, bool[] calldata zeroForOne, uint256[] calldata amountsIn) external {
        require(keys.length == zeroForOne.length && keys.length == amountsIn.length, "length mismatch");
        manager.unlock(abi.encode(keys, zeroForOne, amountsIn));
    }

    function unlockCallback(bytes calldata data) external returns (bytes memory) {
        require(msg.sender == address(manager), "not the manager");
        (V4PoolKey[] memory keys, bool[] memory zeroForOne, uint256[] memory amountsIn) =
            abi.decode(data, (V4PoolKey[], bool[], uint256[]));
        // Each swap settled on its own: simple, and the manager nets nothing across them.
        for (uint256 i = 0; i < keys.length; i++) {
            V4SwapParams memory params = V4SwapParams(
                zeroForOne[i], -int256(amountsIn[i]), zeroForOne[i] ? MIN_SQRT_LIMIT : MAX_SQRT_LIMIT
            );
            int256 delta = manager.swap(keys[i], params, "");
            _settle(keys[i].currency0, int128(delta >> 128));
            _settle(keys[i].currency1, int128(delta));
        }
        return "";
    }

    function _settle(address currency, int128 amount) private {
        if (amount < 0) {
            uint256 owed = uint256(int256(-amount));
            if (currency == address(0)) {
                manager.settle{value: owed}();
            } else {
                manager.sync(currency);
                require(IV4BatchToken(currency).transfer(address(manager), owed), "pay failed");
                manager.settle();
            }
        } else if (amount > 0) {
            manager.take(currency, address(this), uint256(int256(amount)));
        }
    }
}
