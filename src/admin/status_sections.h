/*
 * Plain records that carry status sections from the functions that fill them to the JSON writer.
 * Each struct is paired, further down, with a json::schema specialization that ties member
 * pointers to the key strings of the answer. A new member therefore needs a field entry there as
 * well as code that fills it. Most flags and counts start at false or 0, so a record is
 * presentable before it is filled.
 */
#pragma once
// The sections of the status document that set what the process started with against the
// running configuration, and the observations it reports beside them. Each is a record written
// through its schema; members are declared in ascending order of their keys, the order of the
// answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"
#include "model/logging/settings.h"
#include "model/prometheus/settings.h"
#include "model/settings/administration.h"
#include "model/settings/listeners.h"
#include "model/stream/host.h"
#include "model/tls/protocol_policy.h"
#include "model/vhost/listener.h"
#include "net/address.h"
#include "net/json.h"

namespace admin {

// The endpoint lists can be compared side by side: `active_endpoints` is what the process started
// with, `desired_endpoints` what the loaded snapshot asks for. `named_endpoints` holds the entries
// as the configuration document gives them.
struct ListenersStatus {
    std::vector<vhost::Listener> active_endpoints;
    net::SocketAddress default_http;
    std::optional<net::SocketAddress> default_https;
    std::vector<vhost::Listener> desired_endpoints;
    // Set only if start-up recorded a lock for that address; empty means there is none.
    std::optional<net::SocketAddress> locked_http;
    std::optional<net::SocketAddress> locked_https;
    std::vector<settings::NamedListener> named_endpoints;
    bool restart_required = false;
};

// `active` and `desired` have the same type and are compared as whole lists, so a change to one
// host is enough to set the flag.
struct StreamsStatus {
    std::vector<stream::Host> active;
    std::vector<stream::Host> desired;
    // By stream id: the counters of each stream host bound at start-up.
    std::map<std::string, stream::MetricsView> metrics;
    // Concerns the host lists only; the counters above have no influence on it.
    bool restart_required = false;
};

// Initialised by position in status.cpp. Keep the member order, or change that initialiser too:
// exchanging the two Settings members would compile and report them the wrong way round.
struct ExporterStatus {
    prometheus::Settings active;
    prometheus::Settings desired;
    bool restart_required = false;
};

// `listen_locked` repeats whether `locked_listen` has a value, so whoever fills the record must
// set both from the same source.
struct AdministrationStatus {
    settings::Administration active;
    settings::Administration desired;
    bool listen_locked = false;
    std::optional<net::SocketAddress> locked_listen;
    bool restart_required = false;
};

// The zeros also stand for a process without a log object; `queue_capacity` is then still filled
// from a constant.
struct LogSinksStatus {
    std::uint64_t errors = 0;
    std::uint64_t queue_capacity = 0;
    std::uint64_t queue_dropped = 0;
    std::uint64_t sent = 0;
};

// Has no active and desired pair and no restart flag: the settings shown are the loaded
// document's. The leading :: makes the name lookup start at the global namespace, whatever admin
// may declare under the same name.
struct LoggingStatus {
    ::logging::Settings settings;
    LogSinksStatus sinks;
};

// Also initialised by position. The first list holds all suite names, the second those in effect
// under `policy`; both have the same type, so the compiler would not notice an exchange.
struct TlsStatus {
    std::vector<std::string> cipher_suites;
    std::vector<std::string> effective_cipher_suites;
    tls::ProtocolPolicy policy;
};

}  // namespace admin

// The specializations stand outside namespace admin because a template can only be specialized in
// a namespace that encloses it. `inline` lets several source files include these definitions. The
// strings are the keys readers of the answer see, so renaming a C++ member should leave its string
// alone.
template <>
inline constexpr auto json::schema<admin::ListenersStatus> = json::record<admin::ListenersStatus>(
    "ListenersStatus", json::field<&admin::ListenersStatus::active_endpoints>("active_endpoints"),
    json::field<&admin::ListenersStatus::default_http>("default_http"),
    json::field<&admin::ListenersStatus::default_https>("default_https"),
    json::field<&admin::ListenersStatus::desired_endpoints>("desired_endpoints"),
    json::field<&admin::ListenersStatus::locked_http>("locked_http"),
    json::field<&admin::ListenersStatus::locked_https>("locked_https"),
    json::field<&admin::ListenersStatus::named_endpoints>("named_endpoints"),
    json::field<&admin::ListenersStatus::restart_required>("restart_required"));

// `metrics` is a std::map, so its entries are iterated in ascending order of stream id.
template <>
inline constexpr auto json::schema<admin::StreamsStatus> = json::record<admin::StreamsStatus>(
    "StreamsStatus", json::field<&admin::StreamsStatus::active>("active"),
    json::field<&admin::StreamsStatus::desired>("desired"), json::field<&admin::StreamsStatus::metrics>("metrics"),
    json::field<&admin::StreamsStatus::restart_required>("restart_required"));

template <>
inline constexpr auto json::schema<admin::ExporterStatus> =
    json::record<admin::ExporterStatus>("ExporterStatus", json::field<&admin::ExporterStatus::active>("active"),
                                        json::field<&admin::ExporterStatus::desired>("desired"),
                                        json::field<&admin::ExporterStatus::restart_required>("restart_required"));

// The key order differs from the order in which administration() fills the members; only the order
// here and in the struct counts.
template <>
inline constexpr auto json::schema<admin::AdministrationStatus> = json::record<admin::AdministrationStatus>(
    "AdministrationStatus", json::field<&admin::AdministrationStatus::active>("active"),
    json::field<&admin::AdministrationStatus::desired>("desired"),
    json::field<&admin::AdministrationStatus::listen_locked>("listen_locked"),
    json::field<&admin::AdministrationStatus::locked_listen>("locked_listen"),
    json::field<&admin::AdministrationStatus::restart_required>("restart_required"));

// Stands ahead of the LoggingStatus schema, which contains this record: a specialization must be
// declared before anything makes the compiler instantiate the general template for the type.
template <>
inline constexpr auto json::schema<admin::LogSinksStatus> =
    json::record<admin::LogSinksStatus>("LogSinksStatus", json::field<&admin::LogSinksStatus::errors>("errors"),
                                        json::field<&admin::LogSinksStatus::queue_capacity>("queue_capacity"),
                                        json::field<&admin::LogSinksStatus::queue_dropped>("queue_dropped"),
                                        json::field<&admin::LogSinksStatus::sent>("sent"));

template <>
inline constexpr auto json::schema<admin::LoggingStatus> =
    json::record<admin::LoggingStatus>("LoggingStatus", json::field<&admin::LoggingStatus::settings>("settings"),
                                       json::field<&admin::LoggingStatus::sinks>("sinks"));

// Being bound by member pointer, the entries stay correct if the struct's members are reordered,
// unlike the positional initialiser that fills it.
template <>
inline constexpr auto json::schema<admin::TlsStatus> =
    json::record<admin::TlsStatus>("TlsStatus", json::field<&admin::TlsStatus::cipher_suites>("cipher_suites"),
                                   json::field<&admin::TlsStatus::effective_cipher_suites>("effective_cipher_suites"),
                                   json::field<&admin::TlsStatus::policy>("policy"));
