// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Chainlink-style aggregator with an open setter, placed at the mainnet
/// ETH/USD feed address. Everything lives in storage that the setter writes,
/// so the runtime code can be copied there before the first round is set.
contract PriceFeed {
    uint8 public constant decimals = 8;
    string public constant description = "ETH / USD";
    uint256 public constant version = 4;

    uint80 private roundId;
    int256 private answer;
    uint256 private updatedAt;

    event AnswerUpdated(int256 indexed current, uint256 indexed roundId, uint256 updatedAt);

    function setRoundData(int256 answer_, uint256 updatedAt_) public {
        roundId += 1;
        answer = answer_;
        updatedAt = updatedAt_;
        emit AnswerUpdated(answer_, roundId, updatedAt_);
    }

    /// Same as setRoundData with the time of the block that carries it.
    function setAnswer(int256 answer_) external {
        setRoundData(answer_, block.timestamp);
    }

    function latestRoundData() external view returns (uint80, int256, uint256, uint256, uint80) {
        return (roundId, answer, updatedAt, updatedAt, roundId);
    }

    function latestAnswer() external view returns (int256) {
        return answer;
    }
}
