/*
 * Turns method names into Method values and back. Registered names become an enumerator with no
 * stored text, while other valid tokens keep their own spelling.
 */
#include "http/method.h"

#include "http/header_names.h"

namespace http {

namespace {
// Indexed by MethodKind, so the order must match the enumeration: "PATCH" at 8 is patch.
constexpr std::string_view kNames[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
}

std::optional<Method> Method::parse(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (name == kNames[i]) return Method(static_cast<MethodKind>(i));
    }
    if (!is_valid_header_name(name)) return std::nullopt;  // the same token rule as field names
    Method m;
    m.kind_ = MethodKind::other;
    m.other_ = std::string(name);
    return m;
}

std::string_view Method::name() const {
    // Must come first: other is 9, one past the last index of kNames.
    if (kind_ == MethodKind::other) return other_;
    return kNames[static_cast<std::size_t>(kind_)];
}

bool Method::is_safe() const {
    switch (kind_) {
        case MethodKind::get:
        case MethodKind::head:
        case MethodKind::options:
        case MethodKind::trace: return true;
        default: return false;
    }
}

}  // namespace http
