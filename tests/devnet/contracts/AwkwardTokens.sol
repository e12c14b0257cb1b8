// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// An ERC-20 whose symbol() and decimals() answer exactly the bytes it was
/// given, revert with a reason, or revert bare as a missing function does: the
/// answers real tokens give that a reader must survive (bytes32 symbols, text
/// that is not UTF-8, terminal escapes, hundreds of bytes, decimals of 255).
/// Anyone may mint: this only ever runs on a throwaway local chain.
contract AwkwardToken {
    uint8 constant ANSWER = 0;
    uint8 constant REVERT = 1;  // with a reason
    uint8 constant MISSING = 2; // bare, like a call to a function the contract lacks

    bytes private symbolAnswer;
    uint8 private symbolMode;
    bytes private decimalsAnswer;
    uint8 private decimalsMode;

    uint256 public totalSupply;
    mapping(address => uint256) public balanceOf;
    mapping(address => mapping(address => uint256)) public allowance;

    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);

    constructor(bytes memory symbolAnswer_, uint8 symbolMode_, bytes memory decimalsAnswer_, uint8 decimalsMode_) {
        symbolAnswer = symbolAnswer_;
        symbolMode = symbolMode_;
        decimalsAnswer = decimalsAnswer_;
        decimalsMode = decimalsMode_;
    }

    fallback() external {
        if (msg.sig == 0x95d89b41) _answer(symbolAnswer, symbolMode, "no symbol");    // symbol()
        if (msg.sig == 0x313ce567) _answer(decimalsAnswer, decimalsMode, "no decimals"); // decimals()
        revert();
    }

    function _answer(bytes memory data, uint8 mode, string memory reason) private pure {
        if (mode == REVERT) revert(reason);
        if (mode == MISSING) revert();
        assembly {
            return(add(data, 32), mload(data))
        }
    }

    function mint(address to, uint256 amount) external {
        totalSupply += amount;
        balanceOf[to] += amount;
        emit Transfer(address(0), to, amount);
    }

    function approve(address spender, uint256 amount) external returns (bool) {
        allowance[msg.sender][spender] = amount;
        emit Approval(msg.sender, spender, amount);
        return true;
    }

    function transfer(address to, uint256 amount) external returns (bool) {
        _move(msg.sender, to, amount);
        return true;
    }

    function transferFrom(address from, address to, uint256 amount) external returns (bool) {
        uint256 allowed = allowance[from][msg.sender];
        if (allowed != type(uint256).max) {
            require(allowed >= amount, "allowance too low");
            allowance[from][msg.sender] = allowed - amount;
        }
        _move(from, to, amount);
        return true;
    }

    function _move(address from, address to, uint256 amount) internal {
        require(balanceOf[from] >= amount, "balance too low");
        unchecked {
            balanceOf[from] -= amount;
        }
        balanceOf[to] += amount;
        emit Transfer(from, to, amount);
    }
}
