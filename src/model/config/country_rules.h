#pragma once
// Whether a document asks anything of the client's country: a vhost's country policy or
// per-country limits, or an ACL profile's country policy. Without such a rule a missing GeoIP
// database changes nothing.

#include "model/config/document.h"

namespace config {

bool uses_country_rules(const Config& document);

}  // namespace config
