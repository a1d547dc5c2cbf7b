#pragma once
// The revisioned document in transit: `Envelope` as the administration API hands it out (and
// the command line reads it back), `Update` as a configuration replacement sends it.

#include <cstdint>
#include <string_view>

#include "json/read.h"
#include "json/schema.h"
#include "model/config/document.h"

namespace config {

struct Envelope {
    std::uint64_t revision = 0;
    Config config;

    // Plain flavour; members other than `revision` and `config` are skipped.
    static json::ReadResult<Envelope> deserialize(std::string_view text);

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct Update {
    // The revision the change was based on; the change is refused once the store moved on.
    std::uint64_t expected_revision = 0;
    Config config;

    // Path-tracked flavour, as a configuration replacement body is read: errors inside the
    // document carry paths beginning with "config".
    static json::ReadResult<Update> deserialize_tracked(std::string_view body);

    friend bool operator==(const Update&, const Update&) = default;
};

}  // namespace config

template <>
inline constexpr auto json::schema<config::Envelope> =
    json::record<config::Envelope>("Envelope", json::field<&config::Envelope::revision>("revision", json::required),
                                   json::field<&config::Envelope::config>("config", json::required))
        .skip_unknown();

template <>
inline constexpr auto json::schema<config::Update> = json::record<config::Update>(
    "Update", json::field<&config::Update::expected_revision>("expected_revision", json::required),
    json::field<&config::Update::config>("config", json::required));
