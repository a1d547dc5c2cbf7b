/*
 * Turns stored bodies and heads into responses, and works out sizes and ages for stored objects.
 * stored_response builds a 200 around the shared body, and apply_range can then rewrite that
 * answer into a 206 slice or a 416. A slice holds its own reference to the buffer, so it does not
 * depend on the hit or the entry staying alive. Hot ages run on the steady clock, cold ones on
 * wall-clock milliseconds.
 */
#include "cache/entry.h"

#include <algorithm>

#include "base/number_text.h"
#include "base/saturating.h"
#include "cache/plan.h"
#include "http/header_names.h"
#include "model/compression/policy.h"
#include "transform/records.h"

namespace cache {

namespace {

namespace asio = boost::asio;

// Bytes of a shared buffer as a body, without a copy: one data frame, then the end.
class SharedSlice final : public http::BodySource {
public:
    SharedSlice(Body bytes, std::size_t offset, std::size_t length)
        : bytes_(std::move(bytes)), view_(std::string_view(*bytes_).substr(offset, length)) {}

    // poll() here has a result on every call, so it can be dereferenced and next() has nothing to
    // wait for.
    asio::awaitable<base::Result<http::Frame>> next() override { return http::ready(*poll()); }
    std::optional<base::Result<http::Frame>> poll() override {
        if (done_ || view_.empty()) {
            done_ = true;
            return http::Frame::make_end();
        }
        done_ = true;
        return http::Frame::make_data(view_);
    }
    http::SizeHint size_hint() const override { return http::SizeHint::exactly(done_ ? 0 : view_.size()); }
    bool is_end_stream() const override { return done_ || view_.empty(); }

private:
    // Declared before view_ because the constructor builds view_ from *bytes_. The reference also
    // keeps the text alive for the frames that point into it.
    Body bytes_;
    std::string_view view_;
    bool done_ = false;
};

}  // namespace

http::Body shared_slice(Body bytes, std::uint64_t offset, std::uint64_t length) {
    if (!bytes) return http::Body::empty();
    const std::size_t size = bytes->size();
    // The offset is clamped first so that size - start cannot wrap. For 10 bytes, offset 8 and
    // length 5 give the last 2 bytes; offset 20 gives an empty body.
    const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, size));
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - start));
    return http::Body::from_source(std::make_unique<SharedSlice>(std::move(bytes), start, n));
}

std::uint64_t accounted_size(std::uint64_t body_part, const http::Headers& headers, std::string_view scope,
                             std::string_view scheme, std::string_view authority, std::string_view domain,
                             std::string_view target, const std::vector<std::string>& tags) {
    std::uint64_t size = body_part;
    for (const auto& f : headers) size = base::saturating_add(size, f.name.size() + f.value.size() + 32);
    size = base::saturating_add(size, scheme.size() + authority.size() + domain.size() + target.size() + scope.size());
    for (const auto& t : tags) size = base::saturating_add(size, t.size());
    return base::saturating_add(size, 256);
}

Duration hot_resident_age(const Entry& entry, MonoTime now) {
    return entry.resident_age_at_store.plus(now - entry.resident_since);
}

std::uint64_t ColdEntry::age_seconds(std::uint64_t now) const {
    // Without the comparison, a clock set back would make the unsigned difference wrap into a huge
    // age. Part seconds are dropped: 2999 ms count as 2.
    const std::uint64_t elapsed = now > stored_at ? (now - stored_at) / 1000 : 0;
    return base::saturating_add(age_at_store_seconds, elapsed);
}

std::uint64_t ColdEntry::resident_seconds(std::uint64_t now) const {
    const std::uint64_t elapsed = now > stored_at ? (now - stored_at) / 1000 : 0;
    return base::saturating_add(resident_age_at_store_seconds, elapsed);
}

http::Response stored_response(http::Headers headers, const Body& body, bool transformed, bool skip_compression) {
    http::Response r;
    r.status = 200;
    r.version = http::kHttp11;
    r.headers = std::move(headers);
    // A coded body is stored as a variant of its Accept-Encoding: a shared cache downstream
    // must keep it apart too, whatever the origin's Vary said.
    if (content_coded(r.headers)) compression::add_vary_accept_encoding(r.headers);
    r.body = http::Body::from_shared(body);
    if (transformed) r.extensions.insert(transform::CachedTransformed{});
    if (skip_compression) r.extensions.insert(compression::Skip{});
    return r;
}

Hit Hit::apply_range(RangeRequest range, std::optional<std::string_view> if_range) && {
    if (if_range && !if_range_matches(*if_range, response.headers)) return std::move(*this);
    response.headers.set(http::Token::accept_ranges, "bytes");
    // The offsets and the Content-Length set below count stored bytes, so the body must not be
    // compressed after this.
    response.extensions.insert(compression::Skip{});
    const std::uint64_t len = body ? body->size() : 0;
    bool satisfiable = len != 0;
    std::uint64_t a = 0, b = 0;
    if (satisfiable) {
        switch (range.kind) {
            case RangeRequest::Kind::from:
            case RangeRequest::Kind::from_to:
                if (range.first >= len) {
                    satisfiable = false;
                    break;
                }
                a = range.first;
                // b is inclusive and stops at the last byte. With 100 bytes, 90 to 95 keeps b at
                // 95, while 90 to 200 and an open range from 90 both give 99.
                b = range.kind == RangeRequest::Kind::from_to && range.last <= len - 1 ? range.last : len - 1;
                break;
            case RangeRequest::Kind::suffix:
                if (range.first == 0) {
                    satisfiable = false;
                    break;
                }
                // For a suffix, first holds the number of bytes wanted from the end. With 100
                // bytes, 30 gives 70 to 99, and 500 gives the whole body instead of wrapping below
                // 0.
                a = range.first >= len ? 0 : len - range.first;
                b = len - 1;
                break;
            default: satisfiable = false;
        }
    }
    if (satisfiable) {
        response.status = 206;
        response.body = shared_slice(body, a, b - a + 1);
        response.headers.set(http::Token::content_range, "bytes " + base::decimal_text(a) + "-" +
                                                             base::decimal_text(b) + "/" + base::decimal_text(len));
        // Both ends are inclusive, hence the + 1: 70 to 99 is 30 bytes, sent as "bytes 70-99/100".
        response.headers.set(http::Token::content_length, base::decimal_text(b - a + 1));
    } else {
        response.status = 416;
        response.body = http::Body::empty();
        response.headers.set(http::Token::content_range, "bytes */" + base::decimal_text(len));
        response.headers.set(http::Token::content_length, "0");
    }
    return std::move(*this);
}

}  // namespace cache
