/*
 * Accepts an id by its byte length and explicit ASCII ranges, so the locale has no influence.
 */
#include "model/config/ids.h"

#include <algorithm>

namespace config {

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace config
