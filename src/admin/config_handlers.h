#pragma once
// The configuration routes' records and the pieces of their handlers that work on documents
// alone: the served envelope, the token placeholder, the section table.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/schema.h"
#include "json/value.h"
#include "model/config/envelope.h"
#include "admin/api_error.h"

namespace admin {

// What every served document carries in place of a Docker agent's token. Never a valid token
// (tokens are 24..512 bytes).
inline constexpr std::string_view kTokenPlaceholder = "********";

struct SectionUpdate {
    std::uint64_t expected_revision = 0;
    boost::json::value value;
};

struct ResponseSection {
    ::settings::ServerHeader server_header;
    ::settings::DiagnosticHeaders diagnostic_headers;
    ::compression::Settings compression;
};

// The compact envelope: `revision`, then `config` with all twenty sections in document order,
// each agent's token replaced by the placeholder.
std::string served_envelope_text(const config::Envelope& envelope);

void mask_agent_tokens(config::Config& document);

// Replaces each placeholder token by the token of the agent with the same id in `active`; a
// placeholder for an id `active` lacks is refused with 422.
std::optional<ApiError> restore_agent_tokens(config::Config& document, const config::Config& active);

// 400 "invalid <section> configuration: <error>".
ApiError invalid_section(std::string_view section, std::string_view error);

// A copy of `active` with the named section replaced by `value` read as that section's record:
// 404 "unknown configuration section", or `invalid_section`.
std::expected<config::Config, ApiError> apply_section(const config::Config& active, std::string_view name,
                                                      const boost::json::value& value);

}  // namespace admin

template <>
inline constexpr auto json::schema<admin::SectionUpdate> = json::record<admin::SectionUpdate>(
    "SectionUpdate", json::field<&admin::SectionUpdate::expected_revision>("expected_revision", json::required),
    json::field<&admin::SectionUpdate::value>("value", json::required));

template <>
inline constexpr auto json::schema<admin::ResponseSection> = json::record<admin::ResponseSection>(
    "ResponseSection", json::field<&admin::ResponseSection::server_header>("server_header", json::required),
    json::field<&admin::ResponseSection::diagnostic_headers>("diagnostic_headers", json::required),
    json::field<&admin::ResponseSection::compression>("compression", json::required));
