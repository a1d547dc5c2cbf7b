#pragma once
// Keyed message digests.

#include <cstdint>
#include <span>

#include "base/digest.h"

namespace base {

// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace base
