#pragma once
#include <string>

#include "bytes.hpp"

namespace quorvane::chain {

// EIP-55 mixed-case checksum text: "0x" and 40 hexadecimal digits.
std::string to_checksum(const Address& address);

// The address held in the last 20 bytes of a 32-byte word; the first 12 are ignored.
Address address_from_word(WordView word);

// Lower-cased copy of ASCII text, for comparing configured addresses without regard to case.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace quorvane::chain
