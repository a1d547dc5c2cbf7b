#pragma once
// Message digests of byte strings.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-1 (FIPS 180-4). Only for protocols that prescribe it (the WebSocket accept value).
Sha1Digest sha1(std::span<const std::uint8_t> bytes);
Sha1Digest sha1(std::string_view bytes);

// SHA-256 (FIPS 180-4).
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

}  // namespace base
