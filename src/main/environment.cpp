/*
 * Looks variables up in a map filled from a null-terminated array of entries.
 */
#include "main/environment.h"

namespace cli {

const std::string* Environment::find(std::string_view name) const {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : &it->second;
}

Environment Environment::from_entries(const char* const* entries) {
    Environment out;
    for (; entries && *entries; ++entries) {
        std::string_view entry(*entries);
        auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        // Splits at the first equals sign, so "A=b=c" gives A the value "b=c"; for a repeated name
        // the first entry stays.
        out.variables.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
    return out;
}

}  // namespace cli
