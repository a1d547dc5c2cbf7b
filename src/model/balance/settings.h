/*
 * Holds a pool's balancing configuration as plain values with defaults, together with the tables
 * that tie each member to its JSON key. Settings gathers the smaller records and is the unit that
 * is validated, compared and mapped to JSON. The types do not enforce their limits: a member can
 * hold an out-of-range number until Settings::validate is called, so that call belongs between
 * filling a record and using it. A new member needs a default, a schema entry and, if it is
 * bounded, a rule in validate.
 */
#pragma once
// The `load_balancing` record of a backend pool: selection algorithm, active and passive health,
// keep-alive of the pooled backend client, retries, affinity and slow start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace balance {

// Both this enum and StickyMode have an ip_hash value. They are separate settings, and the scoped
// enums keep one from being assigned to the other.
enum class Algorithm : std::uint8_t { round_robin, least_connections, least_traffic, adaptive, ip_hash };
enum class HealthMode : std::uint8_t { off, tcp, http };
enum class StickyMode : std::uint8_t { off, cookie, ip_hash };

// Settings for active probes. validate checks the path, host and status range even when the mode
// is tcp or off, so switching to http later cannot bring an unchecked value into use.
struct HealthCheck {
    HealthMode mode = HealthMode::tcp;
    std::string path = "/";
    // Host header of HTTP probes; absent: the probe's own default.
    std::optional<std::string> host;
    // The three times are linked: slow_response_ms <= timeout_ms <= interval_ms. The defaults
    // 1500, 2000 and 5000 satisfy this; lowering timeout_ms to 1000 alone fails, because 1500 is
    // then above it.
    std::uint64_t interval_ms = 5000;
    std::uint64_t timeout_ms = 2000;
    // 0 switches slow-response detection off.
    std::uint64_t slow_response_ms = 1500;
    // Both thresholds must be 1..20. PassiveHealth falls back on them when its own are absent.
    std::uint16_t fall = 3;
    std::uint16_t rise = 2;
    // Both ends belong to the range and must lie within 100..599.
    std::uint16_t expected_status_min = 200;
    std::uint16_t expected_status_max = 399;

    friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

// Off by default, although several counters below start as true. Turning on `enabled` alone
// therefore selects connect errors, timeouts, I/O errors and 5xx answers, but not slow responses.
struct PassiveHealth {
    bool enabled = false;
    bool count_connect_errors = true;
    bool count_timeouts = true;
    bool count_io_errors = true;
    bool count_http_5xx = true;
    bool count_slow_responses = false;
    // Absent: the health check's `fall` / `rise` apply where the values are used.
    std::optional<std::uint16_t> fall;
    // Optional rather than defaulted to a number, so "not set" stays distinct from an explicit
    // value equal to the health check's.
    std::optional<std::uint16_t> rise;

    friend bool operator==(const PassiveHealth&, const PassiveHealth&) = default;
};

// The two times must be 1..3600 seconds and the idle count 1..64, even with `enabled` false. A
// zero is therefore no way to turn pooling off; the flag is.
struct Keepalive {
    bool enabled = true;
    std::uint64_t idle_timeout_seconds = 30;
    std::size_t max_idle_per_host = 4;
    std::uint64_t tcp_keepalive_seconds = 30;

    friend bool operator==(const Keepalive&, const Keepalive&) = default;
};

// Connect errors and timeouts have their own switches; answers that did arrive are selected by
// status code.
struct RetryPolicy {
    // 0 is valid and allows no retries; 3 is the upper limit.
    std::uint8_t max_retries = 1;
    bool retry_connect_errors = true;
    bool retry_timeouts = true;
    // At most 8 codes, each in 500..599. Equality compares the vector in order, so {502, 503} and
    // {503, 502} count as different settings.
    std::vector<std::uint16_t> retry_statuses{502, 503, 504};

    friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// The cookie name and lifetime are validated in each mode, including off and ip_hash.
struct Sticky {
    StickyMode mode = StickyMode::off;
    // Absent: "ZG_AFFINITY_" followed by the pool name.
    std::optional<std::string> cookie_name;
    // Must lie between one minute (60) and seven days (604800).
    std::uint64_t ttl_seconds = 3600;

    friend bool operator==(const Sticky&, const Sticky&) = default;
};

// Validates a probe Host value the way a request's Host header is validated; returns the
// canonical host (unused here) or the error to report.
using HostValidator = base::Result<std::string> (*)(std::string_view value);

// The defaults of all nested records pass validate, so a default-constructed Settings is valid as
// it stands. Keep that true when changing a default or a limit.
struct Settings {
    Algorithm algorithm = Algorithm::least_connections;
    HealthCheck health_check;
    PassiveHealth passive_health;
    Keepalive keepalive;
    RetryPolicy retry;
    Sticky sticky;
    // At most 300; 0 is accepted.
    std::uint64_t slow_start_seconds = 10;

    // Every limit, whatever the modes say; the first failing rule's message, bare.
    // `request_host` checks the optional probe Host value.
    base::Status validate(HostValidator request_host) const;

    // Compares member by member, including nested records. An absent optional differs from one
    // that spells out the fallback value, even if both have the same effect.
    friend bool operator==(const Settings&, const Settings&) = default;
};

// The administrator session cookie, which an affinity cookie must never shadow.
inline constexpr std::string_view kAdminSessionCookie = "zelgate_session";

}  // namespace balance

// Specializations of json::schema cannot be written inside namespace balance, so they follow its
// closing brace. The strings are the external spelling: renaming an enumerator is an internal
// change, changing a string alters the configuration format.
template <>
inline constexpr auto json::schema<balance::Algorithm> = json::enumeration<balance::Algorithm>({
    {balance::Algorithm::round_robin, "round_robin"},
    {balance::Algorithm::least_connections, "least_connections"},
    {balance::Algorithm::least_traffic, "least_traffic"},
    {balance::Algorithm::adaptive, "adaptive"},
    {balance::Algorithm::ip_hash, "ip_hash"},
});

template <>
inline constexpr auto json::schema<balance::HealthMode> = json::enumeration<balance::HealthMode>({
    {balance::HealthMode::off, "off"},
    {balance::HealthMode::tcp, "tcp"},
    {balance::HealthMode::http, "http"},
});

template <>
inline constexpr auto json::schema<balance::StickyMode> = json::enumeration<balance::StickyMode>({
    {balance::StickyMode::off, "off"},
    {balance::StickyMode::cookie, "cookie"},
    {balance::StickyMode::ip_hash, "ip_hash"},
});

// Each key equals its member's name. A member left out here still compiles but has no place in the
// JSON form.
template <>
inline constexpr auto json::schema<balance::HealthCheck> = json::record<balance::HealthCheck>(
    "HealthCheck", json::field<&balance::HealthCheck::mode>("mode"), json::field<&balance::HealthCheck::path>("path"),
    json::field<&balance::HealthCheck::host>("host"), json::field<&balance::HealthCheck::interval_ms>("interval_ms"),
    json::field<&balance::HealthCheck::timeout_ms>("timeout_ms"),
    json::field<&balance::HealthCheck::slow_response_ms>("slow_response_ms"),
    json::field<&balance::HealthCheck::fall>("fall"), json::field<&balance::HealthCheck::rise>("rise"),
    json::field<&balance::HealthCheck::expected_status_min>("expected_status_min"),
    json::field<&balance::HealthCheck::expected_status_max>("expected_status_max"));

template <>
inline constexpr auto json::schema<balance::PassiveHealth> = json::record<balance::PassiveHealth>(
    "PassiveHealth", json::field<&balance::PassiveHealth::enabled>("enabled"),
    json::field<&balance::PassiveHealth::count_connect_errors>("count_connect_errors"),
    json::field<&balance::PassiveHealth::count_timeouts>("count_timeouts"),
    json::field<&balance::PassiveHealth::count_io_errors>("count_io_errors"),
    json::field<&balance::PassiveHealth::count_http_5xx>("count_http_5xx"),
    json::field<&balance::PassiveHealth::count_slow_responses>("count_slow_responses"),
    json::field<&balance::PassiveHealth::fall>("fall"), json::field<&balance::PassiveHealth::rise>("rise"));

// max_idle_per_host is the one std::size_t member and is passed with json::usize; the fixed-width
// integers need no such argument.
template <>
inline constexpr auto json::schema<balance::Keepalive> = json::record<balance::Keepalive>(
    "Keepalive", json::field<&balance::Keepalive::enabled>("enabled"),
    json::field<&balance::Keepalive::idle_timeout_seconds>("idle_timeout_seconds"),
    json::field<&balance::Keepalive::max_idle_per_host>("max_idle_per_host", json::usize),
    json::field<&balance::Keepalive::tcp_keepalive_seconds>("tcp_keepalive_seconds"));

template <>
inline constexpr auto json::schema<balance::RetryPolicy> =
    json::record<balance::RetryPolicy>("RetryPolicy", json::field<&balance::RetryPolicy::max_retries>("max_retries"),
                                       json::field<&balance::RetryPolicy::retry_connect_errors>("retry_connect_errors"),
                                       json::field<&balance::RetryPolicy::retry_timeouts>("retry_timeouts"),
                                       json::field<&balance::RetryPolicy::retry_statuses>("retry_statuses"));

template <>
inline constexpr auto json::schema<balance::Sticky> = json::record<balance::Sticky>(
    "Sticky", json::field<&balance::Sticky::mode>("mode"), json::field<&balance::Sticky::cookie_name>("cookie_name"),
    json::field<&balance::Sticky::ttl_seconds>("ttl_seconds"));

// Placed last because it refers to the nested records, and a specialization must be declared
// before anything that would instantiate it.
template <>
inline constexpr auto json::schema<balance::Settings> = json::record<balance::Settings>(
    "Settings", json::field<&balance::Settings::algorithm>("algorithm"),
    json::field<&balance::Settings::health_check>("health_check"),
    json::field<&balance::Settings::passive_health>("passive_health"),
    json::field<&balance::Settings::keepalive>("keepalive"), json::field<&balance::Settings::retry>("retry"),
    json::field<&balance::Settings::sticky>("sticky"),
    json::field<&balance::Settings::slow_start_seconds>("slow_start_seconds"));
