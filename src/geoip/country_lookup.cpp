/*
 * Anchors the interface's virtual destructor in a single translation unit.
 */
#include "geoip/country_lookup.h"

namespace geoip {

CountryLookup::~CountryLookup() = default;

}  // namespace geoip
