#pragma once
// Validation of one vhost record before anything is built from it: its id, protocol switches,
// host names, listeners, pool members, location count and the settings records it embeds.
// The contents of its locations are checked when the vhost is compiled (location_rules.h).

#include "base/error.h"
#include "model/vhost/route.h"
#include "model/vhost/vhost.h"

namespace config {

// The first rule the vhost breaks. On success the record is normalised in place: its host
// names are in normalised form and its implicit root locations are removed. On failure it may
// be partly normalised and is to be discarded.
base::Status validate_vhost(::vhost::Vhost& vhost);

// A location that says nothing but "everything under / goes to the default route": id "root",
// prefix "/", match `prefix`, enabled, and no backend, cache choice, ACL, header rule, rewrite
// or local response. The vhost's default route stands in for it.
bool is_implicit_root(const ::vhost::PathRoute& route);

}  // namespace config
