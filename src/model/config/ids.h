#pragma once
// The id rule of vhosts, pool members, locations and ACL profiles.

#include <string_view>

namespace config {

// 1..64 bytes, each an ASCII letter, an ASCII digit, "-" or "_".
bool valid_id(std::string_view id);

}  // namespace config
