#pragma once
// The body of an issue request, parsed into memory that is overwritten with zero bytes when the
// request is released (it carries DNS provider credentials), with a bounded size: the value and
// the parser's scratch each live in a fixed arena and a body that needs more is refused.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/secret_buffer.h"

namespace acme {

// The longest request text an issuance sends to the adapter.
inline constexpr std::size_t kMaxRequestBytes = 16384;

class IssueRequest {
public:
    // One JSON value (white space around it allowed); the parser's message on failure.
    static std::expected<IssueRequest, std::string> parse(std::string_view text);

    IssueRequest(IssueRequest&&) noexcept;
    IssueRequest& operator=(IssueRequest&&) noexcept;
    ~IssueRequest();

    const boost::json::value& value() const;
    // The value as compact JSON text with every object's members in ascending key order; false
    // when the text cannot be written.
    bool write_sorted(base::SecretBuffer& out) const;
    // Overwrites the text values of the credential members of the top-level object with zeros.
    void wipe_credentials();

    struct State;

private:
    explicit IssueRequest(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace acme
