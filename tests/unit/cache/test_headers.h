/*
 * Builds http::Headers from name and value pairs, appended in the order given, for tests to write
 * inline.
 */
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "http/headers.h"

namespace cache_test {

inline http::Headers headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    http::Headers h;
    for (const auto& [n, v] : fields) h.append(n, v);
    return h;
}

}  // namespace cache_test
