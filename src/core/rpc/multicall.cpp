/*
 * Encodes aggregate3 call data and decodes its answer, and does the reverse (decodes call data,
 * encodes results), all in the ABI layout of 32-byte words with offsets. The encoders compute the
 * total size first and fill a zeroed buffer, writing only the low bytes of each word. The decoders
 * read every offset and length through read_size, which refuses values that cannot fit the buffer,
 * and check bounds before copying. Helpers also decode single-word numeric answers and word revert
 * messages.
 */
#include "multicall.hpp"

#include "chain/abi.hpp"
#include "chain/hex.hpp"

namespace quorvane::rpc::multicall {
namespace {

// Revert data starting with this selector carry an ABI-encoded reason string.
constexpr std::uint32_t kErrorStringSelector = 0x08c379a0;

// Rounds up to a whole word: 0 stays 0, 1 becomes 32, 33 becomes 64.
std::size_t padded(std::size_t n) { return (n + 31) / 32 * 32; }

// Writes big-endian into the last 8 bytes of the word at `at`; the 24 bytes before them are left
// as they are, so the buffer must already be zeroed there.
void put_word_u64(chain::Bytes& out, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + 31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_selector(chain::Bytes& out, std::uint32_t selector) {
  out.push_back(static_cast<std::uint8_t>(selector >> 24));
  out.push_back(static_cast<std::uint8_t>(selector >> 16));
  out.push_back(static_cast<std::uint8_t>(selector >> 8));
  out.push_back(static_cast<std::uint8_t>(selector));
}

// A word read as an offset or a length: anything not fitting well inside the
// answer is reported as absent.
std::optional<std::size_t> read_size(chain::ByteView data, std::size_t at) {
  // Written so that `at + 32` cannot overflow; the upper 24 bytes must be zero, and a value larger
  // than the data, such as a length 0x1000 in a 200-byte answer, is refused as well.
  if (at > data.size() || data.size() - at < 32) return std::nullopt;
  for (std::size_t i = 0; i < 24; ++i) {
    if (data[at + i] != 0) return std::nullopt;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 24; i < 32; ++i) v = (v << 8) | data[at + i];
  if (v > data.size()) return std::nullopt;
  return static_cast<std::size_t>(v);
}

Result<std::vector<CallResult>> malformed(const std::string& what) {
  return ErrorReport(ErrorCause::Decode, "multicall answer malformed: " + what);
}

}  // namespace

chain::Bytes encode_aggregate3(std::span<const Call> calls) {
  // Each tuple: target word, allowFailure word, offset word (0x60), length word, data.
  std::size_t tuples_size = 0;
  for (const auto& c : calls) tuples_size += 4 * 32 + padded(c.data.size());
  // For one call with 4 data bytes: tuple 128 + 32 = 160, total 4 + 32 + 32 + 32 + 160 = 260
  // bytes.
  const std::size_t total = 4 + 32 + 32 + 32 * calls.size() + tuples_size;

  chain::Bytes out;
  out.reserve(total);
  put_selector(out, kAggregate3Selector);
  // Growing after the selector zero-fills the rest, which put_word_u64 and the padding depend on.
  out.resize(total, 0);

  std::size_t pos = 4;
  put_word_u64(out, pos, 0x20);  // offset of the array
  pos += 32;
  put_word_u64(out, pos, calls.size());
  pos += 32;
  const std::size_t heads = pos;               // offsets are relative to here
  // Offsets in the table count from the table's start, so the first tuple sits at 32 bytes per
  // call.
  std::size_t tuple_at = 32 * calls.size();    // first tuple follows the offset table
  for (std::size_t i = 0; i < calls.size(); ++i) {
    put_word_u64(out, heads + 32 * i, tuple_at);
    const auto& c = calls[i];
    const std::size_t t = heads + tuple_at;
    // The target is copied starting 12 bytes into its word.
    std::copy(c.target.begin(), c.target.end(), out.begin() + static_cast<std::ptrdiff_t>(t + 12));
    // Every call is sent with allowFailure set.
    out[t + 32 + 31] = 1;  // allowFailure
    // The data offset counts from the tuple's start: 0x60 skips its three head words.
    put_word_u64(out, t + 64, 0x60);
    put_word_u64(out, t + 96, c.data.size());
    std::copy(c.data.begin(), c.data.end(), out.begin() + static_cast<std::ptrdiff_t>(t + 128));
    tuple_at += 4 * 32 + padded(c.data.size());
  }
  return out;
}

Result<std::vector<CallResult>> decode_aggregate3(chain::ByteView answer, std::size_t expected) {
  if (answer.empty()) return malformed("empty answer (no contract at the address?)");
  const auto array_at = read_size(answer, 0);
  if (!array_at) return malformed("bad array offset");
  const auto count = read_size(answer, *array_at);
  if (!count) return malformed("bad array length");
  // A count differing from the calls sent fails the whole answer, so results can be matched to
  // calls by index.
  if (*count != expected) {
    return malformed(std::to_string(*count) + " results for " + std::to_string(expected) + " calls");
  }
  const std::size_t heads = *array_at + 32;
  std::vector<CallResult> results;
  results.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    const auto rel = read_size(answer, heads + 32 * i);
    if (!rel) return malformed("bad offset of result " + std::to_string(i));
    const std::size_t t = heads + *rel;
    // A result needs at least its success word and its data offset word, 64 bytes.
    if (t > answer.size() || answer.size() - t < 64) return malformed("result " + std::to_string(i) + " out of bounds");
    bool success = false;
    for (std::size_t b = 0; b < 32; ++b) {
      const auto v = answer[t + b];
      // The success word must be exactly 0 or 1; any other byte pattern is malformed.
      if (b < 31 ? v != 0 : v > 1) return malformed("result " + std::to_string(i) + " has a bad success flag");
      if (b == 31) success = v == 1;
    }
    const auto data_rel = read_size(answer, t + 32);
    if (!data_rel) return malformed("bad data offset of result " + std::to_string(i));
    const std::size_t d = t + *data_rel;
    const auto length = read_size(answer, d);
    // read_size has already confirmed that the length word fits, so `d + 32` is within the answer
    // and this subtraction cannot wrap.
    if (!length || answer.size() - (d + 32) < *length) {
      return malformed("data of result " + std::to_string(i) + " out of bounds");
    }
    const auto begin = answer.begin() + static_cast<std::ptrdiff_t>(d + 32);
    results.push_back(CallResult{success, chain::Bytes(begin, begin + static_cast<std::ptrdiff_t>(*length))});
  }
  return results;
}

// Reads the targets and data back from aggregate3 call data; the allowFailure word is skipped, and
// each tuple must have its three head words (96 bytes).
Result<std::vector<Call>> decode_aggregate3_calls(chain::ByteView call_data) {
  auto bad = [](const std::string& what) -> Result<std::vector<Call>> {
    return ErrorReport(ErrorCause::Decode, "aggregate3 call data malformed: " + what);
  };
  if (call_data.size() < 4) return bad("no selector");
  const std::uint32_t selector = (std::uint32_t{call_data[0]} << 24) | (std::uint32_t{call_data[1]} << 16) |
                                 (std::uint32_t{call_data[2]} << 8) | std::uint32_t{call_data[3]};
  if (selector != kAggregate3Selector) return bad("not aggregate3");
  const auto args = call_data.subspan(4);
  const auto array_at = read_size(args, 0);
  if (!array_at) return bad("bad array offset");
  const auto count = read_size(args, *array_at);
  if (!count) return bad("bad array length");
  const std::size_t heads = *array_at + 32;
  std::vector<Call> calls;
  calls.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    const auto rel = read_size(args, heads + 32 * i);
    if (!rel) return bad("bad offset of call " + std::to_string(i));
    const std::size_t t = heads + *rel;
    if (t > args.size() || args.size() - t < 96) return bad("call " + std::to_string(i) + " out of bounds");
    Call call;
    // The target is taken from bytes 12 to 32 of the tuple's first word.
    std::copy(args.begin() + static_cast<std::ptrdiff_t>(t + 12), args.begin() + static_cast<std::ptrdiff_t>(t + 32),
              call.target.begin());
    const auto data_rel = read_size(args, t + 64);
    if (!data_rel) return bad("bad data offset of call " + std::to_string(i));
    const auto length = read_size(args, t + *data_rel);
    // read_size has confirmed the length word fits, so the subtraction cannot wrap.
    if (!length || args.size() - (t + *data_rel + 32) < *length) return bad("data of call " + std::to_string(i) + " out of bounds");
    const auto begin = args.begin() + static_cast<std::ptrdiff_t>(t + *data_rel + 32);
    call.data.assign(begin, begin + static_cast<std::ptrdiff_t>(*length));
    calls.push_back(std::move(call));
  }
  return calls;
}

// Return data carry no selector; each (success, data) tuple has three head words and a data offset
// of 0x40.
chain::Bytes encode_aggregate3_results(std::span<const CallResult> results) {
  std::size_t tuples_size = 0;
  for (const auto& r : results) tuples_size += 3 * 32 + padded(r.return_data.size());
  // The buffer starts zeroed, so only the low bytes of each word and the data are written.
  chain::Bytes out(32 + 32 + 32 * results.size() + tuples_size, 0);
  put_word_u64(out, 0, 0x20);
  put_word_u64(out, 32, results.size());
  const std::size_t heads = 64;
  std::size_t tuple_at = 32 * results.size();
  for (std::size_t i = 0; i < results.size(); ++i) {
    put_word_u64(out, heads + 32 * i, tuple_at);
    const std::size_t t = heads + tuple_at;
    out[t + 31] = results[i].success ? 1 : 0;
    put_word_u64(out, t + 32, 0x40);
    put_word_u64(out, t + 64, results[i].return_data.size());
    std::copy(results[i].return_data.begin(), results[i].return_data.end(),
              out.begin() + static_cast<std::ptrdiff_t>(t + 96));
    tuple_at += 3 * 32 + padded(results[i].return_data.size());
  }
  return out;
}

chain::Bytes get_chain_id_call() { return chain::selector_call(kGetChainIdSelector); }
chain::Bytes get_block_number_call() { return chain::selector_call(kGetBlockNumberSelector); }

// Only the first word is read; its upper 24 bytes must be zero for the value to fit 64 bits.
Result<std::uint64_t> decode_uint64(chain::ByteView answer) {
  const auto word = chain::abi_word(answer, 0);
  if (!word) return ErrorReport(ErrorCause::Decode, "deserialization error: expected a 32-byte word, got " + std::to_string(answer.size()) + " bytes");
  for (std::size_t i = 0; i < 24; ++i) {
    if ((*word)[i] != 0) return ErrorReport(ErrorCause::Decode, "deserialization error: number does not fit 64 bits");
  }
  std::uint64_t v = 0;
  for (std::size_t i = 24; i < 32; ++i) v = (v << 8) | (*word)[i];
  return v;
}

std::string revert_message(chain::ByteView data) {
  // Empty revert data give the bare message.
  if (data.empty()) return "execution reverted";
  if (data.size() >= 4) {
    const std::uint32_t selector = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                   (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    if (selector == kErrorStringSelector) {
      // When the reason does not decode, the raw data are shown in hex instead.
      if (auto reason = chain::decode_abi_string(data.subspan(4))) return "execution reverted: " + *reason;
    }
  }
  return "execution reverted, data: \"" + chain::to_hex(data) + "\"";
}

}  // namespace quorvane::rpc::multicall
