#pragma once
// Reading Cookie headers: their values with the pairs of one name left out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

// The Cookie values of a map, each without the pairs named `name`, one at a time: a non-textual
// value as it is, else its remaining ";"-pieces (trimmed, empty pieces and pieces without "="
// kept) joined by "; " and trimmed; a value left empty is skipped. The map must outlive the
// sequence and stay unchanged while it is read.
class CookieValuesWithout {
public:
    CookieValuesWithout(const Headers& headers, std::string_view name) : headers_(headers), name_(name) {}

    // The next value; none at the end.
    std::optional<std::string> next();

private:
    const Headers& headers_;
    std::string_view name_;
    std::size_t index_ = 0;
    bool started_ = false;
    bool done_ = false;
};

inline CookieValuesWithout cookie_values_without(const Headers& headers, std::string_view name) {
    return CookieValuesWithout(headers, name);
}

}  // namespace http
