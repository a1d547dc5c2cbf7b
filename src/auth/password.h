#pragma once
// Administrator user names and passwords: the name rule, the password policy, and Argon2id
// hashing in the PHC string form "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Hashing and
// verification block for tens of milliseconds: run them on the blocking pool.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "base/secret_buffer.h"

namespace auth {

namespace asio = boost::asio;

// Trims Unicode white space, lower-cases ASCII letters and requires 3..64 bytes of a-z, 0-9,
// ".", "_", "-"; otherwise "auth.invalid_username".
base::Result<std::string> username(std::string_view text);

// 12..128 bytes without NUL, LF or CR; otherwise "auth.password_policy".
base::Status password_policy(std::string_view password);

// A new PHC string with a fresh 16-byte salt.
base::Result<std::string> hash_sync(std::string_view password);

// Recomputes with the algorithm, version, parameters and salt of `stored` and compares in
// constant time. Anything that does not parse or fails to compute is a mismatch.
bool verify_sync(std::string_view password, const std::string& stored);

// The policy, then hashing on the pool (no worker limit), the password wiped afterwards; for
// start-up and the command line. A failed job has the context "password worker failed".
asio::awaitable<base::Result<std::string>> hash_password_offline(base::BlockingPool& pool, base::SecretBuffer password);

}  // namespace auth
