#pragma once
// Password entry of the administrator commands: from standard input (at most 131 bytes) or typed
// twice at the terminal without echo. Entry buffers are wiped whatever the outcome.

#include "base/error.h"
#include "base/secret_buffer.h"

namespace cli {

// The largest number of bytes read from standard input for a password.
inline constexpr std::size_t kMaxStdinPassword = 131;

// The new password, checked against the password policy ("auth.password_policy"). From standard
// input when `password_stdin` (one trailing LF, then one CR before it, removed); else two
// no-echo entries at the terminal, which must match ("passwords do not match").
base::Result<base::SecretBuffer> read_password(bool password_stdin);

// The standard-input form on an open descriptor (for tests).
base::Result<base::SecretBuffer> read_password_from(int fd);

// Equal length and bytes, compared without an early exit.
bool same_secret(const base::SecretBuffer& a, const base::SecretBuffer& b);

}  // namespace cli
