/*
 * Checks a location's path prefix byte by byte, strips its trailing slashes and then replaces it
 * in place with the form acl::routing_path returns.
 */
#include "model/config/path_prefix.h"

#include <algorithm>

#include "model/acl/routing_path.h"

namespace config {
namespace {

constexpr std::size_t kMaxPrefixBytes = 512;

bool forbidden_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte == 0x7f || c == '?' || c == '#';
}

}  // namespace

base::Status normalize_prefix(std::string& prefix) {
    if (prefix.empty() || prefix.front() != '/' || prefix.size() > kMaxPrefixBytes ||
        std::any_of(prefix.begin(), prefix.end(), forbidden_byte)) {
        return base::fail("invalid path prefix");
    }
    // "/api//" becomes "/api", while a lone "/" skips the loop; "//" strips down to nothing and is
    // refused.
    if (prefix.size() > 1) {
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (prefix.empty()) return base::fail("invalid path prefix");
    }
    prefix = ZG_TRY(acl::routing_path(prefix));
    return {};
}

}  // namespace config
