#pragma once
// Request methods: the registered ones as an enumeration, any other token kept by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

enum class MethodKind : std::uint8_t { get, head, post, put, delete_, connect, options, trace, patch, other };

class Method {
public:
    Method() = default;  // GET
    Method(MethodKind kind) : kind_(kind) {}  // NOLINT: implicit by design; not for `other`

    // A method from its name (case-sensitive, as HTTP defines it); nullopt when the name is not
    // a token.
    static std::optional<Method> parse(std::string_view name);

    MethodKind kind() const { return kind_; }
    std::string_view name() const;

    // Safe and idempotent methods do not change server state (RFC 9110, 9.2.1).
    bool is_safe() const;

    friend bool operator==(const Method& a, const Method& b) {
        return a.kind_ == b.kind_ && (a.kind_ != MethodKind::other || a.other_ == b.other_);
    }
    friend bool operator==(const Method& a, MethodKind k) { return a.kind_ == k && k != MethodKind::other; }

private:
    MethodKind kind_ = MethodKind::get;
    std::string other_;
};

}  // namespace http
