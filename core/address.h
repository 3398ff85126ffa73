// A listening address as people write it: numeric IPv4 text, never a name
// (no resolver is asked).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::core {

// The longest text parseIPv4 can accept ("255.255.255.255").
inline constexpr std::size_t kIPv4TextMax = 15;

// parseIPv4: the len bytes of text as a dotted IPv4 address: exactly four
// decimal parts of 1 to 3 digits, each 0..255, separated by single dots,
// nothing before or after (no blanks, signs, zero byte, or leading zero in a
// part of two or more digits: "010" would read as octal elsewhere). Stores
// the address in network order in *addrNet and returns true; false (nothing
// stored) for anything else. Pure.
[[nodiscard]] bool parseIPv4(const char* text, std::size_t len, std::uint32_t* addrNet);

}  // namespace zelk::core
