#pragma once
// The fingerprint of a backend pool: a digest over its members and its load-balancing settings,
// so that any change to either gives a different fingerprint.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "model/balance/settings.h"
#include "model/vhost/pool_member.h"

namespace vhost {

using Fingerprint = std::array<std::uint8_t, 32>;

// "[[<member>,<member>...],<load-balancing settings>]", each member and the settings in compact
// JSON as the stored document holds them.
std::string pool_fingerprint_text(std::span<const PoolMember> members, const balance::Settings& settings);

// SHA-256 of the fingerprint text.
base::Result<Fingerprint> pool_fingerprint(std::span<const PoolMember> members, const balance::Settings& settings);

}  // namespace vhost
