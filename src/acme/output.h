#pragma once
// What the server reads of an adapter's success object, and the removal of a staged pair that
// failed its validation.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace acme {

struct Output {
    std::string provider;
    std::string environment;
    std::string certificate_id;
    std::vector<std::string> domains;
    std::string cert_file;
    std::string key_file;
};

// The six members (others ignored); none when one is missing or of another type, or when a file
// name is not "acme-" + 1 to 80 of A-Z, a-z, 0-9, "_", "-" + ".pem" / ".key".
std::optional<Output> read_output(const boost::json::value& value);

// Removes `name` from `directory` when it begins "acme-" and is a simple file name (at most 96
// bytes of A-Z, a-z, 0-9, ".", "_", "-", no ".."); failures are ignored. Blocking.
void remove_staged(const std::filesystem::path& directory, std::string_view name);

}  // namespace acme
