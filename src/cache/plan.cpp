/*
 * Decides whether an origin response may be stored and works out its lifetime, stale windows, Vary
 * names and age. plan_at is a chain of refusals in which an empty result means "do not store", and
 * plan only supplies it with the two clocks. response_reason runs separately on a refused response
 * and repeats some of the same checks to name a cause, so a change to the refusals in one has to
 * be weighed in the other. The Plan methods return changed copies and leave their inputs as they
 * were.
 */
#include "cache/plan.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/tokens.h"
#include "cache/directives.h"
#include "cache/key.h"
#include "http/date.h"
#include "http/header_names.h"

namespace cache {

namespace {

using namespace std::chrono;
using http::Token;

// Seconds: seven days of 86,400.
constexpr std::uint64_t kMaxStaleWindow = 604'800;

// A stale window directive: absent 0, capped; nothing when invalid.
std::optional<std::uint64_t> window(const Directives& d, std::string_view name) {
    // The lookup has two levels: a null pointer means the directive is missing, an empty value
    // means it came without an argument. A stale-if-error of 1000000 comes out as 604800.
    const auto* v = d.find(name);
    if (v == nullptr) return 0;
    if (!*v) return std::nullopt;
    const auto n = parse_number(**v);
    if (!n) return std::nullopt;
    return std::min(*n, kMaxStaleWindow);
}

// plan_at passes a directive it has already found, so an empty result there means the argument is
// missing or unreadable, and the response is refused.
std::optional<std::uint64_t> lifetime_directive(const Directives::Value* v) {
    if (v == nullptr || !*v) return std::nullopt;
    return parse_number(**v);
}

}  // namespace

// The wall clock is compared with the response's Date, while the monotonic one stamps the plan, so
// ages carried forward later do not jump when the system time is changed.
std::optional<Plan> plan(std::uint16_t status, const http::Headers& response, const Settings& settings,
                         nanoseconds delay) {
    return plan_at(status, response, settings, delay, system_clock::now(), steady_clock::now());
}

std::optional<Plan> plan_at(std::uint16_t status, const http::Headers& h, const Settings& settings, nanoseconds delay,
                            system_clock::time_point now, steady_clock::time_point planned_at) {
    // Single values of these fields are read further down; a repeated one would leave it open
    // which of them counts.
    if (h.count(Token::age) > 1 || h.count(Token::date) > 1 || h.count(Token::expires) > 1 ||
        h.count(Token::content_length) > 1) {
        return std::nullopt;
    }
    if (status != 200) return std::nullopt;
    if (h.contains(Token::set_cookie) || h.contains(Token::content_range) || h.contains(Token::trailer)) {
        return std::nullopt;
    }
    // Each field counts 32 bytes beyond its name and value: 100 fields of 210 bytes make 24,200
    // and pass, 100 of 310 make 34,200 and are refused.
    std::uint64_t block = 0;
    for (const auto& f : h) block += f.name.size() + f.value.size() + 32;
    if (block > 32768) return std::nullopt;
    // The prefix test also catches types with parameters or a suffix, such as
    // application/grpc+proto. A Content-Type that is not textual skips this check and does not
    // refuse the response.
    if (const auto ct = h.get(Token::content_type); ct && http::is_textual(*ct)) {
        const std::string type = base::to_lower_ascii(base::trim_ascii(*ct, " \t"));
        if (type.starts_with("text/event-stream") || type.starts_with("application/grpc")) return std::nullopt;
    }
    auto vary = vary_names(h);
    if (!vary) return std::nullopt;
    const auto d = directives(h);
    if (!d) return std::nullopt;
    if (d->contains("no-store") || d->contains("private") || d->contains("must-understand")) return std::nullopt;

    Plan p;
    p.vary = std::move(*vary);
    p.requires_revalidation = d->contains("no-cache");
    p.must_revalidate = d->contains("must-revalidate");
    p.proxy_revalidate = d->contains("proxy-revalidate");
    const auto swr = window(*d, "stale-while-revalidate");
    const auto sie = window(*d, "stale-if-error");
    if (!swr || !sie) return std::nullopt;
    p.stale_while_revalidate = *swr;
    p.stale_if_error = *sie;
    // Such an object has to be revalidated before use, and without an ETag or Last-Modified there
    // is nothing to build a conditional request from.
    if (p.requires_revalidation && !h.contains(Token::etag) && !h.contains(Token::last_modified)) return std::nullopt;

    // The response date keeps whole seconds; `now` keeps its fraction for the apparent age.
    system_clock::time_point date = now;
    // Without a Date the response counts as generated now, so its apparent age is zero and Expires
    // is measured from now.
    if (const auto raw = h.get(Token::date)) {
        if (!http::is_textual(*raw)) return std::nullopt;
        const auto parsed = http::parse_http_date(*raw);
        if (!parsed) return std::nullopt;
        date = *parsed;
    }

    // s-maxage wins over max-age even when its value is bad: "s-maxage=x, max-age=60" is refused
    // and does not fall back to 60. Either of them hides Expires.
    const auto* s_maxage = d->find("s-maxage");
    const auto* max_age = d->find("max-age");
    if (s_maxage != nullptr || max_age != nullptr) {
        const auto v = lifetime_directive(s_maxage != nullptr ? s_maxage : max_age);
        if (!v) return std::nullopt;
        p.ttl = std::min(*v, settings.max_ttl_seconds);
        // A shared cache must not serve an s-maxage response stale without revalidating it.
        if (s_maxage != nullptr) p.proxy_revalidate = true;
    } else if (const auto raw = h.get(Token::expires)) {
        if (!http::is_textual(*raw)) return std::nullopt;
        const auto expires = http::parse_http_date(*raw);
        if (!expires) return std::nullopt;
        // Besides refusing expired responses, this keeps the difference from going negative before
        // the unsigned cast. Expires equal to Date passes with a ttl of 0; 90 seconds later gives
        // 90.
        if (*expires < date) return std::nullopt;
        const auto secs = duration_cast<seconds>(*expires - date).count();
        p.ttl = std::min(static_cast<std::uint64_t>(secs), settings.max_ttl_seconds);
    } else if (d->contains("public")) {
        p.ttl = std::min(settings.default_ttl_seconds, settings.max_ttl_seconds);
    } else if (p.requires_revalidation) {
        // no-cache alone may be stored without any lifetime, because requires_revalidation stops
        // it from being served as fresh anyway.
        p.ttl = 0;
    } else {
        return std::nullopt;
    }

    std::uint64_t age_value = 0;
    if (const auto raw = h.get(Token::age)) {
        if (!http::is_textual(*raw)) return std::nullopt;
        const auto n = parse_number(*raw);
        if (!n) return std::nullopt;
        age_value = *n;
    }
    // The larger of the two ages is taken, then the exchange time is added: a Date 5 s ago, an Age
    // of 30 and a delay of 2 s give 32 s.
    const Duration apparent = Duration::from(duration_cast<nanoseconds>(now - date));
    const Duration stated{age_value, 0};
    p.age_at_store = std::max(apparent, stated).plus(delay);
    // A saturated age no longer tells the real one, so it is accepted only where the age cannot
    // make the object fresh.
    if (!p.requires_revalidation && p.age_at_store.saturated()) return std::nullopt;

    // Without a Content-Length the size stays unset and is not limited here.
    if (const auto raw = h.get(Token::content_length)) {
        if (!http::is_textual(*raw)) return std::nullopt;
        const auto n = parse_number(*raw);
        if (!n || *n > settings.max_object_bytes) return std::nullopt;
        p.content_length = *n;
    }
    p.planned_at = planned_at;
    return p;
}

// The first match wins, so the order decides what is reported: with an ignored cookie, a 500 that
// varies on Cookie gives response_vary_cookie, not response_status. Refusals not tested here, such
// as a bad Date, a repeated Age or an oversized header block, end in the last reason.
Reason response_reason(std::uint16_t status, const http::Headers& h, bool cookie_ignored) {
    if (cookie_ignored && varies_on(h, "cookie")) return Reason::response_vary_cookie;
    if (status != 200) return Reason::response_status;
    if (h.contains(Token::set_cookie)) return Reason::response_set_cookie;
    if (h.contains(Token::content_range)) return Reason::response_range;
    if (h.contains(Token::trailer)) return Reason::response_trailers;
    const auto d = directives(h);
    if (!d) return Reason::response_cache_control_invalid;
    if (d->contains("no-store") || d->contains("private") || d->contains("must-understand")) {
        return Reason::response_cache_control;
    }
    if (!vary_names(h)) return Reason::response_vary;
    return Reason::response_ttl_size_or_metadata;
}

bool varies_on(const http::Headers& h, std::string_view name) {
    bool found = false;
    h.for_each_value(Token::vary, [&](std::string_view value) {
        // The test of `found` keeps a later Vary field from overwriting an earlier match with
        // false. Unreadable values are passed over.
        if (found || !http::is_textual(value)) return;
        found = base::any_piece(value, ',', [&](std::string_view e) { return base::iequals_ascii(e, name); });
    });
    return found;
}

// One real coding is enough: "identity, gzip" counts as coded, "identity" alone does not.
bool content_coded(const http::Headers& h) {
    bool coded = false;
    h.for_each_value(Token::content_encoding, [&](std::string_view value) {
        coded = coded || !http::is_textual(value) || base::any_piece(value, ',', [](std::string_view coding) {
                    return !coding.empty() && !base::iequals_ascii(coding, "identity");
                });
    });
    return coded;
}

Plan Plan::without_vary(std::string_view name) const {
    Plan p = *this;
    // Erasing keeps the remaining order, which for_stored_head depends on.
    std::erase_if(p.vary, [&](const std::string& v) { return base::iequals_ascii(v, name); });
    return p;
}

Plan Plan::for_stored_head(const http::Headers& head) const {
    Plan p = *this;
    if (!content_coded(head)) return p;
    constexpr std::string_view name = "accept-encoding";
    // The binary search needs `vary` sorted and in lower case. Inserting at the found place keeps
    // it sorted and free of a second entry: accept, cookie becomes accept, accept-encoding,
    // cookie.
    const auto at = std::lower_bound(p.vary.begin(), p.vary.end(), name);
    if (at == p.vary.end() || *at != name) p.vary.insert(at, std::string(name));
    return p;
}

Plan Plan::restrict(const Plan& other) const {
    Plan p;
    p.ttl = std::min(ttl, other.ttl);
    p.stale_while_revalidate = std::min(stale_while_revalidate, other.stale_while_revalidate);
    p.stale_if_error = std::min(stale_if_error, other.stale_if_error);
    p.must_revalidate = must_revalidate || other.must_revalidate;
    p.proxy_revalidate = proxy_revalidate || other.proxy_revalidate;
    p.requires_revalidation = requires_revalidation || other.requires_revalidation;
    p.vary = vary;
    p.vary.insert(p.vary.end(), other.vary.begin(), other.vary.end());
    // unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(p.vary.begin(), p.vary.end());
    p.vary.erase(std::unique(p.vary.begin(), p.vary.end()), p.vary.end());
    p.content_length = other.content_length;
    const Plan& earlier = planned_at <= other.planned_at ? *this : other;
    const Plan& later = planned_at <= other.planned_at ? other : *this;
    p.planned_at = later.planned_at;
    // The ages belong to different instants, so the earlier one is moved forward before comparing.
    // Age 10 s planned at 100 s and age 12 s planned at 105 s give max(15, 12) = 15 s at 105 s.
    const Duration carried = earlier.age_at_store.plus(later.planned_at - earlier.planned_at);
    p.age_at_store = std::max(carried, later.age_at_store);
    return p;
}

}  // namespace cache
