#pragma once
// The names every administration flow uses for its clock, secrets and sessions; they are the
// store's own.

#include <cstdint>

#include "db/clock.h"
#include "db/records.h"
#include "db/secrets.h"

namespace auth {

using Session = db::Session;
using SessionToken = db::SessionToken;

// Unix seconds, 0 before 1970, saturated at the int64 maximum.
inline std::int64_t now() { return db::unix_now(); }

using db::constant_time_equal;
using db::random_secret;
using db::secret_hash;

}  // namespace auth
