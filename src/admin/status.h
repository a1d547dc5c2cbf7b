#pragma once
// The dashboard's status document: identity and counts, the sections that set the running
// configuration against what the process started with (each with its `restart_required`), the
// feature list, and what the process observes and counts (cache, GeoIP, host sample, pools,
// traffic, transformation, logs, release check, TLS). Every object is written with its members
// in ascending byte order; a NaN or infinite number is written as null. Built afresh on every
// call from one loaded snapshot; never fails and never waits.

#include <boost/json/value.hpp>

#include "runtime/app.h"

namespace admin {

boost::json::value status_payload(const runtime::App& app);

// The program's release version.
std::string_view program_version();

}  // namespace admin
