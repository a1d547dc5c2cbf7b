#pragma once
// The configuration document: one JSON object of twenty sections, the unit of change. Every
// section is optional in JSON and takes its record's default when absent; the document is
// read in all three flavours and written compact (stored, served, new store), pretty (printed)
// or as a JSON value through its schema below.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/read.h"
#include "json/schema.h"
#include "model/cache/settings.h"
#include "model/compression/settings.h"
#include "model/config/acl_profile.h"
#include "model/config/host_policy.h"
#include "model/docker/settings.h"
#include "model/forwarding/settings.h"
#include "model/headers/rules.h"
#include "model/logging/settings.h"
#include "model/not_found/host.h"
#include "model/pages/page.h"
#include "model/prometheus/settings.h"
#include "model/redirect/host.h"
#include "model/settings/administration.h"
#include "model/settings/listeners.h"
#include "model/settings/server_header.h"
#include "model/stream/host.h"
#include "model/tls/settings.h"
#include "model/transform/settings.h"
#include "model/vhost/vhost.h"

namespace config {

struct Config {
    ::settings::Administration administration;
    ::logging::Settings logging;
    ::prometheus::Settings prometheus;
    ::settings::Listeners listeners;
    ::docker::Settings docker_agents;
    std::vector<::stream::Host> streams;
    std::vector<::redirect::Host> redirects;
    std::vector<::not_found::Host> not_found_hosts;
    ::cache::Settings cache;
    ::transform::Settings transform;
    ::pages::GlobalPages pages;
    ::compression::Settings compression;
    ::settings::ServerHeader server_header;
    ::settings::DiagnosticHeaders diagnostic_headers;
    ::forwarding::Settings forwarding;
    ::tls::Settings tls;
    std::vector<::vhost::Vhost> vhosts;
    std::vector<HostPolicy> host_policies;
    std::vector<AclProfile> acl_profiles;
    ::headers::HeaderRules headers;

    // Every section at its record's default, every list empty; equal to what `{}` reads to.
    static Config default_document();

    // A copy that shares nothing with this one. The published document is never changed: a
    // change starts from a clone of it.
    Config clone() const { return *this; }

    // Compact text: the stored, served and new-store forms (byte-identical).
    std::string serialize() const;
    // Pretty text (two-space indentation): the form the command line prints.
    std::string serialize_pretty() const;
    // A JSON value, members of every object in key order: the form sent inside a request body.
    boost::json::value serialize_value() const;

    // Plain flavour on text (the stored document): message and position.
    static json::ReadResult<Config> deserialize(std::string_view text);
    // Plain flavour on bytes (a configuration file): as above, every string checked for UTF-8.
    static json::ReadResult<Config> deserialize_bytes(std::string_view bytes);
    // Path-tracked flavour: the path of the failing value in front of the message.
    static json::ReadResult<Config> deserialize_tracked(std::string_view text);

    friend bool operator==(const Config&, const Config&) = default;
};

// The writer leaves the `tls` section out when it holds no certificate, no default certificate
// and the default protocol policy (both versions, no cipher suite selection).
bool tls_at_default(const ::tls::Settings& tls);
// The writer leaves the `headers` section out when both rule lists are empty.
bool header_rules_empty(const ::headers::HeaderRules& rules);

}  // namespace config

template <>
inline constexpr auto json::schema<config::Config> = json::record<config::Config>(
    "Config", json::field<&config::Config::administration>("administration"),
    json::field<&config::Config::logging>("logging"), json::field<&config::Config::prometheus>("prometheus"),
    json::field<&config::Config::listeners>("listeners"), json::field<&config::Config::docker_agents>("docker_agents"),
    json::field<&config::Config::streams>("streams", json::omit_if_empty),
    json::field<&config::Config::redirects>("redirects", json::omit_if_empty),
    json::field<&config::Config::not_found_hosts>("not_found_hosts", json::omit_if_empty),
    json::field<&config::Config::cache>("cache"), json::field<&config::Config::transform>("transform"),
    json::field<&config::Config::pages>("pages"), json::field<&config::Config::compression>("compression"),
    json::field<&config::Config::server_header>("server_header"),
    json::field<&config::Config::diagnostic_headers>("diagnostic_headers"),
    json::field<&config::Config::forwarding>("forwarding"),
    json::field<&config::Config::tls>("tls", json::omit_if<&config::tls_at_default>),
    json::field<&config::Config::vhosts>("vhosts", json::omit_if_empty),
    json::field<&config::Config::host_policies>("host_policies", json::omit_if_empty),
    json::field<&config::Config::acl_profiles>("acl_profiles", json::omit_if_empty),
    json::field<&config::Config::headers>("headers", json::omit_if<&config::header_rules_empty>));
