/*
 * Parses dotted IPv4 text into a 32-bit network-order address. Each of the four parts is read in
 * turn and shifted into a host-order value eight bits at a time. The four bytes are then laid out
 * most significant first and copied into the result.
 */
#include "core/address.h"

#include <cstring>

namespace zelk::core {

namespace {
constexpr int kParts = 4;
constexpr int kPartDigitsMax = 3;
constexpr unsigned kPartMax = 255;
constexpr int kBitsPerPart = 8;
}  // namespace

bool parseIPv4(const char* text, std::size_t len, std::uint32_t* addrNet) {
  if (text == nullptr || len == 0 || len > kIPv4TextMax) return false;
  std::uint32_t host = 0;
  std::size_t at = 0;
  for (int part = 0; part < kParts; ++part) {
    if (part > 0) {
      if (at >= len || text[at] != '.') return false;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    // Reading stops after three digits: in "1234.0.0.0" the first part takes "123", and the next
    // step finds '4' where a dot must be.
    while (at < len && text[at] >= '0' && text[at] <= '9' &&
           at - start < static_cast<std::size_t>(kPartDigitsMax)) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || value > kPartMax) return false;
    if (digits > 1 && text[start] == '0') return false;
    host = (host << kBitsPerPart) | value;
  }
  if (at != len) return false;
  // Network order: the first part in the lowest-addressed byte.
  const unsigned char bytes[kParts] = {
      static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
      static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
  std::uint32_t net = 0;
  std::memcpy(&net, bytes, sizeof net);
  *addrNet = net;
  return true;
}

}  // namespace zelk::core
