#pragma once
// The inventory an agent reports: the Docker host's name and addresses and the container ports
// Docker publishes there. Read strictly (every member known, none null, ports 0..65535), then
// normalised (the older single-binding form folded into `bindings`) and checked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"

namespace docker {

inline constexpr std::size_t kMaxInventoryBytes = 4 * 1024 * 1024;

struct HostAddress {
    std::string ip;
    // How the agent found it ("interface", "route", ...): free text.
    std::string source;
    std::string interface;
    std::string scope;

    friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// A host-side publication of a container port; an empty or unspecified `bind_ip` means every
// address (of that family).
struct Binding {
    std::string bind_ip;
    std::uint16_t public_port = 0;

    friend bool operator==(const Binding&, const Binding&) = default;
};

struct Service {
    // The agent's stable identifier; an assignment's `service_key` names it.
    std::string key;
    std::string technical_name;
    std::string container_id;
    std::string container_name;
    std::string image;
    std::uint16_t private_port = 0;
    std::string protocol;
    std::vector<Binding> bindings;
    // The older single-binding form, input only: normalisation folds it into `bindings`.
    std::uint16_t public_port = 0;
    std::string bind_ip;

    friend bool operator==(const Service&, const Service&) = default;
};

struct Inventory {
    std::string agent_version;
    std::string hostname;
    std::string public_ip;
    std::string public_ip_source;
    // As the agent sent it.
    std::string certificate_sha256;
    std::vector<HostAddress> addresses;
    std::string observed_at;
    std::vector<Service> services;

    friend bool operator==(const Inventory&, const Inventory&) = default;
};

// Reads one inventory document from the reply body (UTF-8 checked, nothing but blanks after it).
// The error is the reader's message with its position.
base::Result<Inventory> read_inventory(std::string_view body);

// Folds each service's older `public_port`/`bind_ip` pair into `bindings` (when it has none)
// and clears the pair.
void normalize_inventory(Inventory& inventory);

// The first failed check, or success.
base::Status validate_inventory(const Inventory& inventory);

// The service's `bindings`, or the older pair as one binding when the list is empty.
std::vector<Binding> service_bindings(const Service& service);

}  // namespace docker

namespace docker::detail {
inline bool zero_port(const std::uint16_t& port) { return port == 0; }
}  // namespace docker::detail

template <>
inline constexpr auto json::schema<docker::HostAddress> = json::record<docker::HostAddress>(
    "HostAddress", json::field<&docker::HostAddress::ip>("ip", json::required),
    json::field<&docker::HostAddress::source>("source", json::required),
    json::field<&docker::HostAddress::interface>("interface"), json::field<&docker::HostAddress::scope>("scope"));

template <>
inline constexpr auto json::schema<docker::Binding> =
    json::record<docker::Binding>("Binding", json::field<&docker::Binding::bind_ip>("bind_ip", json::required),
                                  json::field<&docker::Binding::public_port>("public_port", json::required));

// The older pair is never written: after normalisation it is empty.
template <>
inline constexpr auto json::schema<docker::Service> = json::record<docker::Service>(
    "Service", json::field<&docker::Service::key>("key", json::required),
    json::field<&docker::Service::technical_name>("technical_name", json::required),
    json::field<&docker::Service::container_id>("container_id", json::required),
    json::field<&docker::Service::container_name>("container_name", json::required),
    json::field<&docker::Service::image>("image", json::required),
    json::field<&docker::Service::private_port>("private_port", json::required),
    json::field<&docker::Service::protocol>("protocol", json::required),
    json::field<&docker::Service::bindings>("bindings"),
    json::field<&docker::Service::public_port>("public_port", json::omit_if<&docker::detail::zero_port>),
    json::field<&docker::Service::bind_ip>("bind_ip", json::omit_if_empty));

template <>
inline constexpr auto json::schema<docker::Inventory> = json::record<docker::Inventory>(
    "Inventory", json::field<&docker::Inventory::agent_version>("agent_version", json::required),
    json::field<&docker::Inventory::hostname>("hostname", json::required),
    json::field<&docker::Inventory::public_ip>("public_ip"),
    json::field<&docker::Inventory::public_ip_source>("public_ip_source"),
    json::field<&docker::Inventory::certificate_sha256>("certificate_sha256"),
    json::field<&docker::Inventory::addresses>("addresses"),
    json::field<&docker::Inventory::observed_at>("observed_at", json::required),
    json::field<&docker::Inventory::services>("services", json::required));
