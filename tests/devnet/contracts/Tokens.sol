// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Up to 32 bytes of text packed into one word plus its length, so a token's
/// name and symbol can live in immutables.
library PackedText {
    function pack(string memory text) internal pure returns (bytes32 word, uint8 len) {
        bytes memory raw = bytes(text);
        require(raw.length <= 32, "text longer than 32 bytes");
        len = uint8(raw.length);
        for (uint256 i = 0; i < raw.length; i++) {
            word |= bytes32(raw[i]) >> (i * 8);
        }
    }

    function unpack(bytes32 word, uint8 len) internal pure returns (string memory) {
        bytes memory raw = new bytes(len);
        for (uint256 i = 0; i < len; i++) {
            raw[i] = word[i];
        }
        return string(raw);
    }
}

/// ERC-20 core shared by every test token. Metadata is kept in immutables
/// (part of the runtime code), so copying the code to a mainnet address with
/// anvil_setCode keeps name, symbol and decimals; balances start empty there.
/// Anyone may mint: this only ever runs on a throwaway local chain.
abstract contract TestERC20 {
    uint8 public immutable decimals;
    uint256 public totalSupply;
    mapping(address => uint256) public balanceOf;
    mapping(address => mapping(address => uint256)) public allowance;

    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);

    constructor(uint8 decimals_) {
        decimals = decimals_;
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
        uint256 balance = balanceOf[from];
        require(balance >= amount, "balance too low");
        unchecked {
            balanceOf[from] = balance - amount;
        }
        balanceOf[to] += amount;
        emit Transfer(from, to, amount);
    }
}

/// A well-behaved token: name() and symbol() answer ABI strings.
contract Token is TestERC20 {
    bytes32 private immutable nameWord;
    uint8 private immutable nameLen;
    bytes32 private immutable symbolWord;
    uint8 private immutable symbolLen;

    constructor(string memory name_, string memory symbol_, uint8 decimals_) TestERC20(decimals_) {
        (nameWord, nameLen) = PackedText.pack(name_);
        (symbolWord, symbolLen) = PackedText.pack(symbol_);
    }

    function name() external view returns (string memory) {
        return PackedText.unpack(nameWord, nameLen);
    }

    function symbol() external view returns (string memory) {
        return PackedText.unpack(symbolWord, symbolLen);
    }
}

/// Old-style token (like MKR) whose symbol() answers a raw bytes32 instead
/// of an ABI string; decoding it as a string has to fail.
contract Bytes32SymbolToken is TestERC20 {
    bytes32 private immutable nameWord;
    uint8 private immutable nameLen;
    bytes32 public immutable symbol;

    constructor(string memory name_, bytes32 symbol_, uint8 decimals_) TestERC20(decimals_) {
        (nameWord, nameLen) = PackedText.pack(name_);
        symbol = symbol_;
    }

    function name() external view returns (string memory) {
        return PackedText.unpack(nameWord, nameLen);
    }
}

/// A token without name(): calling it reverts (no fallback function).
contract NoNameToken is TestERC20 {
    bytes32 private immutable symbolWord;
    uint8 private immutable symbolLen;

    constructor(string memory symbol_, uint8 decimals_) TestERC20(decimals_) {
        (symbolWord, symbolLen) = PackedText.pack(symbol_);
    }

    function symbol() external view returns (string memory) {
        return PackedText.unpack(symbolWord, symbolLen);
    }
}
