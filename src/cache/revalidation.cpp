/*
 * Carries a stored object through revalidation and answers client conditions from a stored head.
 * Before the origin is asked, apply_validators exchanges the client's condition for the origin's
 * own validators, kept apart from the stored head because the two ETags can differ. A 304 then
 * goes through the merge functions, and publish_revalidated plans the merged head anew and stores
 * it with the body from the snapshot. conditional_not_modified compares a client's condition with
 * a head, and make_not_modified turns a full answer into its 304 form. Tag comparisons here ignore
 * the weak prefix on both sides.
 */
#include "cache/revalidation.h"

#include <chrono>

#include "base/ascii.h"
#include "base/number_text.h"
#include "base/tokens.h"
#include "cache/cache.h"
#include "cache/directives.h"
#include "http/date.h"
#include "http/header_names.h"

namespace cache {

namespace {

using http::Token;

// Both sides of a tag comparison pass through here, so W/"a" and "a" compare equal. Blanks are
// trimmed again after the prefix.
std::string_view without_weak(std::string_view tag) {
    tag = http::trim_ows(tag);
    if (tag.starts_with("W/") || tag.starts_with("w/")) tag = http::trim_ows(tag.substr(2));
    return tag;
}

// The length test keeps a lone quote character from counting as both the opening and the closing
// one.
bool quoted(std::string_view tag) { return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"'; }

// The stored head's entity tag without a weak prefix, when it is a quoted tag.
std::optional<std::string_view> stored_tag(const http::Headers& head) {
    // The result is a view, so the head must outlive it and stay unchanged while it is used.
    const auto etag = head.get(Token::etag);
    if (!etag || !http::is_textual(*etag)) return std::nullopt;
    const std::string_view tag = without_weak(*etag);
    if (!quoted(tag)) return std::nullopt;
    return tag;
}

// A missing value and a non-textual one both become nullopt, so callers have a single failure to
// test and treat it as no match.
std::optional<http::DateSeconds> textual_date(std::optional<std::string_view> value) {
    if (!value || !http::is_textual(*value)) return std::nullopt;
    return http::parse_http_date(*value);
}

std::string now_date() {
    // HTTP dates carry whole seconds, so the fraction is dropped before formatting.
    return http::format_imf_fixdate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Sets the origin's validators; false when it has none.
bool put_origin_validators(const Revalidation& r, http::Headers& upstream) {
    // The ETag takes precedence over the date, and the other condition is removed so that a
    // client's leftover value does not travel beside the origin's validator. When neither is
    // known, the upstream request stays untouched.
    if (r.origin_etag) {
        upstream.set(Token::if_none_match, *r.origin_etag);
        upstream.remove(Token::if_modified_since);
        return true;
    }
    if (r.origin_last_modified) {
        upstream.set(Token::if_modified_since, *r.origin_last_modified);
        upstream.remove(Token::if_none_match);
        return true;
    }
    return false;
}

}  // namespace

// A directive without a value, or with one that does not parse, is ignored. With age 30,
// max-age=30 is still satisfied and max-age=29 asks for revalidation. max-age is tested first, so
// a request that fails both reports request_max_age.
std::optional<Reason> Revalidation::request_freshness_revalidation_reason(const http::Headers& request) const {
    const auto d = directives(request);
    if (!d || d->empty()) return std::nullopt;
    if (const auto* v = d->find("max-age"); v && *v) {
        if (const auto n = parse_number(**v); n && *n < age) return Reason::request_max_age;
    }
    if (const auto* v = d->find("min-fresh"); v && *v) {
        // The subtraction is unsigned, so an expired object is given 0 seconds left instead of a
        // wrapped value. With ttl 60 and age 50, min-fresh=10 passes and min-fresh=11 does not.
        const std::uint64_t remaining = ttl > age ? ttl - age : 0;
        if (const auto n = parse_number(**v); n && *n > remaining) return Reason::request_min_fresh;
    }
    return std::nullopt;
}

// The client's condition is compared with the stored head, which is what clients were given, while
// the origin receives its own validators. If-None-Match decides before If-Modified-Since. On false
// the upstream request is left exactly as it came, so the client's own condition is still in it.
bool Revalidation::apply_validators(http::Headers& upstream) const {
    if (upstream.contains(Token::if_none_match)) {
        const auto tag = stored_tag(*headers);
        if (!tag || upstream.count(Token::if_none_match) != 1) return false;
        const std::string_view value = *upstream.get(Token::if_none_match);
        if (!http::is_textual(value)) return false;
        std::string_view only;
        std::size_t elements = 0;
        // Empty pieces are not counted, so a trailing comma after one tag still leaves one
        // element. Two tags give a count of 2 and are refused below.
        base::for_each_piece(value, ',', [&](std::string_view e) {
            if (!e.empty()) {
                ++elements;
                only = e;
            }
        });
        // One tag that equals the stored one can be exchanged for the origin's validator. A list
        // or "*" asks about more than the stored object, so it is not translated.
        if (elements != 1 || only == "*" || without_weak(only) != *tag) return false;
        return put_origin_validators(*this, upstream);
    }
    if (upstream.contains(Token::if_modified_since)) {
        const auto stored = textual_date(headers->get(Token::last_modified));
        const auto client = textual_date(upstream.get(Token::if_modified_since));
        // The two dates must be equal, not just in order, for the client's date to stand for the
        // stored object. They are compared as parsed times, not as text.
        if (!stored || !client || *stored != *client || !origin_last_modified) return false;
        upstream.set(Token::if_modified_since, *origin_last_modified);
        return true;
    }
    // The client set no condition, so validators added here serve the cache: a 304 to them
    // concerns the stored object, not a copy the client holds.
    return put_origin_validators(*this, upstream);
}

// When If-None-Match is present it decides alone, and If-Modified-Since is not looked at even if
// no tag matches. A stored head without a quoted tag matches nothing, not even "*".
bool conditional_not_modified(const http::Headers& request, const http::Headers& stored) {
    if (request.contains(Token::if_none_match)) {
        const auto tag = stored_tag(stored);
        if (!tag) return false;
        // The condition may be spread over several header fields, so the search resumes after the
        // last index found.
        for (std::size_t i = request.find(Token::if_none_match); i != http::Headers::npos;
             i = request.find(Token::if_none_match, i + 1)) {
            const std::string_view value = request.value_at(i);
            if (!http::is_textual(value)) return false;
            // Commas inside quotes do not split.
            bool in_quotes = false;
            std::size_t start = 0;
            // The index runs one past the last character so that the end of the value closes the
            // final element. In "a,b", W/"c" the comma at index 2 lies inside quotes and is
            // skipped, the one at index 5 ends the first element, and the end of the value closes
            // the second.
            for (std::size_t p = 0; p <= value.size(); ++p) {
                if (p < value.size() && value[p] == '"') in_quotes = !in_quotes;
                if (p < value.size() && (value[p] != ',' || in_quotes)) continue;
                // A quote left open makes the rest unreadable as a list, so the answer is false
                // unless an earlier element already matched.
                if (p == value.size() && in_quotes) return false;
                const std::string_view e = http::trim_ows(value.substr(start, p - start));
                start = p + 1;
                if (e == "*") return true;
                const std::string_view candidate = without_weak(e);
                if (quoted(candidate) && candidate == *tag) return true;
            }
        }
        return false;
    }
    if (request.contains(Token::if_modified_since)) {
        const auto since = textual_date(request.get(Token::if_modified_since));
        const auto modified = textual_date(stored.get(Token::last_modified));
        // Equal dates count as not modified. A missing or unreadable date on either side gives
        // false, which leads to a full answer.
        return since && modified && *since >= *modified;
    }
    return false;
}

http::Response make_not_modified(http::Response response) {
    response.status = 304;
    response.body = http::Body::empty();
    // These fields describe a body that is no longer there. The others, such as the ETag, stay for
    // the client.
    response.headers.remove(Token::content_length);
    response.headers.remove(Token::content_range);
    response.headers.remove(Token::transfer_encoding);
    return response;
}

// A field named in the 304 replaces the stored values of that name as a group, and stored fields
// it does not mention stay.
http::Headers merge_revalidated_headers(const http::Headers& stored, const http::Headers& not_modified) {
    http::Headers merged = stored;
    // The stored Age belongs to the earlier response. If the 304 brings its own, the loop below
    // replaces the old one.
    if (!not_modified.contains(Token::age)) merged.remove(Token::age);
    std::vector<std::string_view> names;
    for (const auto& f : not_modified) {
        // The stored body's length and coding stay what they are.
        if (f.is(Token::content_length) || f.is(Token::content_range) || f.is(Token::transfer_encoding) ||
            f.is(Token::content_encoding)) {
            continue;
        }
        if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
    for (std::string_view name : names) {
        // The removal has to come before the appends, or the stored values would remain beside the
        // new ones.
        merged.remove(name);
        not_modified.for_each_value(name, [&](std::string_view value) { merged.append(name, value); });
    }
    // Without a Date in the 304 the current time is used, since the stored Date tells when the
    // earlier response was made.
    if (!not_modified.contains(Token::date)) merged.set(Token::date, now_date());
    return merged;
}

http::Headers Revalidation::merge_validation_headers(const http::Headers& not_modified) const {
    http::Headers merged = merge_revalidated_headers(*headers, not_modified);
    // If the stored ETag differs from the origin's, or the origin gave none, it names the body as
    // stored here, and that body is unchanged. With origin tag "v1" and stored tag "v1-x", the
    // merged head keeps "v1-x" whatever tag the 304 carried.
    if (const auto etag = headers->get(Token::etag); etag && (!origin_etag || *origin_etag != *etag)) {
        merged.set(Token::etag, *etag);
    }
    return merged;
}

http::Response Revalidation::response(http::Headers head) const {
    return stored_response(std::move(head), body, transformed, skip_compression);
}

http::Response Revalidation::response_with_range(http::Headers head, RangeRequest range,
                                                 std::optional<std::string_view> if_range) const {
    // The Hit is a temporary that lets the range logic of apply_range be reused. Its response is
    // kept and the rest is dropped.
    Hit hit;
    hit.response = response(std::move(head));
    hit.body = body;
    hit.hits = hits;
    hit.ttl_remaining = ttl > age ? ttl - age : 0;
    hit.resident_age = resident_age.whole_seconds();
    hit.transformed = transformed;
    return std::move(hit).apply_range(range, if_range).response;
}

void prepare_stored_head(http::Headers& head) {
    if (!head.contains(Token::date)) head.set(Token::date, now_date());
    // These fields belong to the one exchange that brought them. Kept in the stored head, they
    // would be repeated to later clients.
    head.remove_if([](const http::Headers::Field& f) {
        return f.is(Token::x_request_id) || f.name == "x-cache" || f.name == "x-cache-hits" ||
               f.name == "x-cache-status" || f.name == "x-cache-reason" || f.name == "cache-status";
    });
}

// Returns nullopt when the plan refuses the merged head, the body exceeds the limit or the
// insertion fails. In those cases the object under the snapshot's key is not discarded here.
std::optional<Hit> Cache::publish_revalidated(const Ticket& ticket, const Revalidation& snapshot, http::Headers merged,
                                              const http::Headers& not_modified, const Settings& settings,
                                              std::chrono::nanoseconds delay) {
    // Status 200 is passed because the merged head stands for the full stored response, not for
    // the 304 that updated it.
    auto p = plan(200, merged, settings, delay);
    if (!p) return std::nullopt;
    *p = p->for_stored_head(merged);
    // The plan is made from the head alone, so the body's size has to be tested against the
    // settings here.
    if (snapshot.body && snapshot.body->size() > settings.max_object_bytes) return std::nullopt;
    prepare_stored_head(merged);
    Entry e;
    // The head is copied before Age is set for this answer further down, so that value does not
    // enter the stored copy.
    e.headers = std::make_shared<const http::Headers>(merged);
    e.vary = p->vary;
    e.scope = ticket->scope;
    e.scheme = ticket->scheme;
    e.authority = ticket->authority;
    e.domain = ticket->domain;
    e.path = ticket->path;
    e.target = ticket->target;
    e.base_key = ticket->base_key;
    e.created_at = ticket->issued_at;
    e.tags = cache_tags(merged);
    // A snapshot without a body gets an empty string, because the size accounting below
    // dereferences the pointer.
    e.body = snapshot.body ? snapshot.body : std::make_shared<const std::string>();
    e.ttl = p->ttl;
    e.stale_while_revalidate = p->stale_while_revalidate;
    e.stale_if_error = p->stale_if_error;
    e.must_revalidate = p->must_revalidate;
    e.proxy_revalidate = p->proxy_revalidate;
    e.requires_revalidation = p->requires_revalidation;
    e.transformed = snapshot.transformed;
    e.skip_compression = snapshot.skip_compression;
    // The origin's validators are read from the 304 itself, not from the merged head, whose ETag
    // may be the one kept for clients. What the 304 omits is carried over from the snapshot.
    const auto etag = not_modified.get(Token::etag);
    e.origin_etag = etag ? std::optional<std::string>(*etag) : snapshot.origin_etag;
    const auto lm = not_modified.get(Token::last_modified);
    e.origin_last_modified = lm ? std::optional<std::string>(*lm) : snapshot.origin_last_modified;
    e.age_at_store = p->age_at_store;
    e.stored_instant = p->planned_at;
    e.resident_age_at_store = snapshot.resident_age.plus(delay);
    e.resident_since = e.last_access = std::chrono::steady_clock::now();
    // This answer counts as a hit, and the count stops at its maximum instead of wrapping to 0.
    e.hits = snapshot.hits == UINT64_MAX ? UINT64_MAX : snapshot.hits + 1;
    e.size = accounted_size(e.body->size(), merged, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags);
    const Key key = variant_key(ticket->base_key, p->vary, ticket->request_headers);
    // Both values are read now because the entry is moved away by the insertion.
    const std::uint64_t hits = e.hits;
    const std::uint64_t resident = e.resident_age_at_store.whole_seconds();
    if (!insert_inner(ticket, std::move(e), settings, true)) return std::nullopt;
    // A changed Vary list can give the object a new key, which would leave the old variant behind.
    // It is discarded after the insertion succeeded, and not when the keys are equal, since that
    // would drop the entry just stored.
    if (key != snapshot.key) discard_storage_key(snapshot.key);
    counters_.hits.add();
    const std::uint64_t age = p->age_at_store.whole_seconds();
    merged.set(Token::age, base::decimal_text(age));
    Hit hit;
    hit.response = snapshot.response(std::move(merged));
    hit.body = snapshot.body;
    hit.hits = hits;
    hit.ttl_remaining = p->ttl > age ? p->ttl - age : 0;
    hit.resident_age = resident;
    hit.transformed = snapshot.transformed;
    return hit;
}

}  // namespace cache
