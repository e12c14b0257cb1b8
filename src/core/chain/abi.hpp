#pragma once
// The few pieces of the Solidity ABI the system reads and writes by hand.
#include <optional>
#include <string>

#include "bytes.hpp"

namespace quorvane::chain {

// The i-th 32-byte word of `data`, if the data holds it.
std::optional<WordView> abi_word(ByteView data, std::size_t index);

// A return value of type `string`: an offset word, a length word at that offset and
// the bytes. Anything out of bounds (a bytes32 answer, for example) fails. Invalid
// UTF-8 is replaced so that the text stays valid wherever it travels.
std::optional<std::string> decode_abi_string(ByteView data);

// A 4-byte selector as call data.
Bytes selector_call(std::uint32_t selector);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace quorvane::chain
