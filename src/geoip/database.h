#pragma once
// The GeoIP country database: two tables of inclusive address ranges (IPv4, IPv6), each sorted
// by start with disjoint ranges, read once from "user-country-ipv4.csv" and
// "user-country-ipv6.csv" and then only read. The starts of each table lie in one contiguous
// array, so a lookup is a bisection over plain integers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "geoip/country_lookup.h"
#include "net/address.h"

namespace geoip {

inline constexpr std::uintmax_t kMaxFileBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kMaxRanges = 2'000'000;
inline constexpr std::string_view kIpv4File = "user-country-ipv4.csv";
inline constexpr std::string_view kIpv6File = "user-country-ipv6.csv";

using Code = std::array<char, 2>;
using Ipv6Number = unsigned __int128;

// Opens one file for buffered reading after checking its size.
struct PreparedFile {
    std::unique_ptr<char[]> buffer;
    std::ifstream stream;
};
base::Result<std::unique_ptr<PreparedFile>> prepare(const std::filesystem::path& path);

// The fields of one data row, split at every comma and trimmed; how many there were (more than
// three is reported as 4).
struct Fields {
    std::array<std::string_view, 3> values;
    std::size_t count = 0;
};
Fields fields(std::string_view row);

class Database final : public CountryLookup {
public:
    Database() = default;

    // Reads the IPv4 file, then the IPv6 file, from `directory`; all or nothing.
    static base::Result<Database> load(const std::filesystem::path& directory);

    std::optional<std::string> country(const net::IpAddress& address) const override;
    // The same without allocating.
    std::optional<Code> code(const net::IpAddress& address) const;

    std::size_t ipv4_ranges() const { return v4_starts_.size(); }
    std::size_t ipv6_ranges() const { return v6_starts_.size(); }
    bool loaded() const { return !v4_starts_.empty() || !v6_starts_.empty(); }

private:
    std::vector<std::uint32_t> v4_starts_;
    std::vector<std::uint32_t> v4_ends_;
    std::vector<Code> v4_codes_;
    std::vector<Ipv6Number> v6_starts_;
    std::vector<Ipv6Number> v6_ends_;
    std::vector<Code> v6_codes_;
};

}  // namespace geoip
