#pragma once
// The credentials of a request's Basic Authorization header (RFC 7617).

#include <optional>
#include <string>

#include "base/secret_buffer.h"
#include "http/headers.h"

namespace basic_auth {

inline constexpr std::size_t kMaxAuthorizationBytes = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 128;

struct Credentials {
    std::string username;
    // Wiped when released.
    base::SecretBuffer password;
    // The Authorization value exactly as received (passed on when the vhost forwards it).
    std::string authorization;
};

// The user name and password of exactly one well-formed Basic Authorization header: at most
// 1,024 bytes of tab and 0x20..0x7E; the scheme "basic" in any case, one space, then a token
// without white space in canonical Base64 whose bytes are UTF-8 "user:password" with a valid
// user name and a password of at most 128 bytes without control characters. Anything else:
// nothing.
std::optional<Credentials> credentials(const http::Headers& headers);

}  // namespace basic_auth
