#pragma once
// The process environment as the command line sees it, sampled once at start-up. The parser reads
// variables only through this record, so tests pass their own.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace cli {

struct Environment {
    std::map<std::string, std::string, std::less<>> variables;

    // nullptr when the variable is not set (a variable set to "" is set).
    const std::string* find(std::string_view name) const;

    // From "NAME=value" entries such as the process's `environ`; entries without "=" are skipped.
    static Environment from_entries(const char* const* entries);
};

}  // namespace cli
