#pragma once
// Multicall3 call data and answers: aggregate3((address,bool,bytes)[]) returning
// (bool,bytes)[], plus the two chain queries the batcher sends through it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chain/bytes.hpp"
#include "error.hpp"

namespace quorvane::rpc::multicall {

// 0xcA11bde05977b3631167028862bE2a173976CA11, the same on every chain it is deployed to.
inline constexpr chain::Address kAddress = {0xca, 0x11, 0xbd, 0xe0, 0x59, 0x77, 0xb3, 0x63, 0x11, 0x67,
                                           0x02, 0x88, 0x62, 0xbe, 0x2a, 0x17, 0x39, 0x76, 0xca, 0x11};

inline constexpr std::uint32_t kAggregate3Selector = 0x82ad56cb;
inline constexpr std::uint32_t kGetChainIdSelector = 0x3408e470;
inline constexpr std::uint32_t kGetBlockNumberSelector = 0x42cbb15c;

struct Call {
  chain::Address target{};
  chain::Bytes data;
};

struct CallResult {
  bool success = false;
  chain::Bytes return_data;

  bool operator==(const CallResult&) const = default;
};

// aggregate3 call data with allowFailure set for every call, so one failing call
// does not revert the others.
chain::Bytes encode_aggregate3(std::span<const Call> calls);

// Decodes aggregate3's return value. Anything that is not a well-formed
// (bool,bytes)[] of exactly `expected` entries is an error: empty bytes (no
// contract at the address) included.
Result<std::vector<CallResult>> decode_aggregate3(chain::ByteView answer, std::size_t expected);

// The other direction of both, as a Multicall3 contract would read and answer:
// used by in-process fakes and to check the encoders.
Result<std::vector<Call>> decode_aggregate3_calls(chain::ByteView call_data);
chain::Bytes encode_aggregate3_results(std::span<const CallResult> results);

chain::Bytes get_chain_id_call();
chain::Bytes get_block_number_call();

// A uint256 return value that must fit 64 bits (chain id, block number).
Result<std::uint64_t> decode_uint64(chain::ByteView answer);

// The error text of a call that failed inside a batch, worded like the node's own
// revert error: "execution reverted", with the Error(string) reason when there is
// one, or the raw revert data.
std::string revert_message(chain::ByteView return_data);

}  // namespace quorvane::rpc::multicall
