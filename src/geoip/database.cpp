/*
 * Loads the IPv4 and IPv6 country tables from CSV and answers lookups by binary search. Each table
 * is three parallel arrays holding start, end and code at the same index. The reader demands
 * ascending ranges without overlap, and the search depends on that order. A load either returns
 * both tables filled or fails as a whole.
 */
#include "geoip/database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/ascii.h"
#include "base/tokens.h"
#include "base/utf8.h"

namespace geoip {

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

// Each end is handled separately and loses at most one quote, so unquoted fields pass through
// unchanged.
std::string_view unquote(std::string_view field) {
    if (!field.empty() && field.front() == '"') field.remove_prefix(1);
    if (!field.empty() && field.back() == '"') field.remove_suffix(1);
    return field;
}

std::uint32_t v4_number(const net::IpAddress& a) {
    return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) | (std::uint32_t{a.bytes[2]} << 8) |
           std::uint32_t{a.bytes[3]};
}

Ipv6Number v6_number(const net::IpAddress& a) {
    Ipv6Number n = 0;
    for (const std::uint8_t b : a.bytes) n = (n << 8) | b;
    return n;
}

// Accepts either case and returns upper case: "us" in quotes gives US. A field of another length
// or with a non-letter gives nothing, which the reader treats as a row to leave out, not as an
// error.
std::optional<Code> country_code(std::string_view field) {
    const std::string_view text = base::trim_ascii(unquote(field));
    if (text.size() != 2) return std::nullopt;
    Code code{};
    for (std::size_t i = 0; i < 2; ++i) {
        char c = text[i];
        c = base::ascii_upper(c);
        if (c < 'A' || c > 'Z') return std::nullopt;
        code[i] = c;
    }
    return code;
}

struct Family {
    const char* name;  // "IPv4" or "IPv6"
    bool v6;
};

// Reads one file into the three arrays of its table.
template <typename N>
base::Status read_table(const std::filesystem::path& path, Family family, std::vector<N>& starts, std::vector<N>& ends,
                        std::vector<Code>& codes) {
    auto file = prepare(path);
    if (!file) return std::unexpected(std::move(file.error()));
    std::istream& in = (*file)->stream;
    std::string line;
    std::size_t number = 0;
    // The end of the last range read, including ranges whose country was not usable.
    std::optional<N> previous_end;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error matches the line in the
        // file.
        ++number;
        if (!base::valid_utf8(line)) {
            return base::fail(base::Error("stream did not contain valid UTF-8")
                                  .context(fmt::format("read GeoIP {} row {}", family.name, number)));
        }
        const std::string_view row = base::trim_ascii(line);
        if (row.empty() || row.front() == '#') continue;
        const Fields f = fields(row);
        if (f.count == 1) return base::fail("GeoIP CSV missing end address");
        if (f.count == 2) return base::fail("GeoIP CSV missing country");
        if (f.count > 3) return base::fail("GeoIP CSV has unexpected columns");
        const auto parse = [&](std::string_view field, const char* which) -> base::Result<N> {
            const std::string_view text = unquote(field);
            const auto address = net::parse_ip_address(text);
            // An address of the other family is refused even when it is valid, since each file
            // holds one family.
            if (!address || address->is_v6() != family.v6) {
                auto cause = base::Error(fmt::format("not an {} address: \"{}\"", family.name, text));
                return base::fail(std::move(cause).context(fmt::format("invalid GeoIP {} {}", family.name, which)));
            }
            // `N` and `family.v6` have to agree: 32-bit numbers go with IPv4 and the wider type
            // with IPv6.
            if constexpr (std::is_same_v<N, std::uint32_t>) {
                return v4_number(*address);
            } else {
                return v6_number(*address);
            }
        };
        auto start = parse(f.values[0], "start");
        if (!start) return std::unexpected(std::move(start.error()));
        auto end = parse(f.values[1], "end");
        if (!end) return std::unexpected(std::move(end.error()));
        // Both ends are inclusive, so a start equal to its end is a valid range of one address.
        if (*end < *start) return base::fail("invalid GeoIP {} range", family.name);
        // The start must lie strictly above the previous end. After a range 10 to 20, a start of
        // 21 is accepted, while 20 overlaps and 5 is out of order.
        if (previous_end && !(*start > *previous_end)) {
            return base::fail("GeoIP {} ranges overlap or are unsorted", family.name);
        }
        previous_end = *end;
        // The three arrays grow together or not at all, which keeps their indexes aligned. A row
        // without a usable code leaves a gap that lookups report as no country.
        if (const auto code = country_code(f.values[2])) {
            starts.push_back(*start);
            ends.push_back(*end);
            codes.push_back(*code);
            if (starts.size() > kMaxRanges) return base::fail("too many GeoIP {} ranges", family.name);
        }
    }
    // The loop also ends on a read error, and without this test a partly read file would pass as
    // complete. The failure belongs to the row after the last one counted.
    if (in.bad()) {
        return base::fail(
            base::Error(std::strerror(EIO)).context(fmt::format("read GeoIP {} row {}", family.name, number + 1)));
    }
    return {};
}

template <typename N>
std::optional<Code> find(const std::vector<N>& starts, const std::vector<N>& ends, const std::vector<Code>& codes,
                         N value) {
    // The first start above the value; the entry before it is the candidate.
    const auto it = std::upper_bound(starts.begin(), starts.end(), value);
    // The value lies below the first range, or the table is empty; stepping back would leave the
    // array.
    if (it == starts.begin()) return std::nullopt;
    const auto index = static_cast<std::size_t>(it - starts.begin()) - 1;
    // With ranges 10 to 15 and 20 to 25, the value 17 selects the first range, whose end of 15 is
    // too low, so it falls in the gap. The value 20 selects the second and matches.
    if (ends[index] < value) return std::nullopt;
    return codes[index];
}

}  // namespace

base::Result<std::unique_ptr<PreparedFile>> prepare(const std::filesystem::path& path) {
    auto file = std::make_unique<PreparedFile>();
    // The stream reads through this buffer without owning it, so it is kept in the object that is
    // returned.
    file->buffer = std::make_unique<char[]>(kReadBuffer);
    // Set before opening, because a file stream may ignore a buffer supplied later.
    file->stream.rdbuf()->pubsetbuf(file->buffer.get(), kReadBuffer);
    file->stream.open(path, std::ios::binary);
    if (!file->stream.is_open()) {
        // A failed open need not set `errno`; a missing file is then reported instead of a message
        // for code 0.
        const int code = errno != 0 ? errno : ENOENT;
        return base::fail(
            base::Error(std::generic_category().message(code)).context("open GeoIP database " + path.string()));
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return base::fail(base::Error(ec.message()).context("open GeoIP database " + path.string()));
    // Checked before any row is read, so an oversized file costs no parsing.
    if (size > kMaxFileBytes) return base::fail("GeoIP database file is larger than 256 MiB");
    return file;
}

Fields fields(std::string_view row) {
    Fields out;
    // A fourth field is enough to refuse the row: the walk stops there.
    base::for_each_piece(
        row, ',',
        [&](std::string_view field) {
            // Only three fields are stored, but the fourth is still counted: a row "a,b,c,d,e"
            // ends with a count of 4, which the reader refuses.
            if (out.count < 3) out.values[out.count] = field;
            ++out.count;
            return out.count <= 3;
        },
        base::kAsciiWhitespace);
    return out;
}

base::Result<Database> Database::load(const std::filesystem::path& directory) {
    Database db;
    if (auto status = read_table(directory / kIpv4File, {"IPv4", false}, db.v4_starts_, db.v4_ends_, db.v4_codes_);
        !status) {
        return std::unexpected(std::move(status.error()));
    }
    if (auto status = read_table(directory / kIpv6File, {"IPv6", true}, db.v6_starts_, db.v6_ends_, db.v6_codes_);
        !status) {
        return std::unexpected(std::move(status.error()));
    }
    // Both families must have at least one range, so a file with nothing but comments fails the
    // load.
    if (db.v4_starts_.empty() || db.v6_starts_.empty()) return base::fail("GeoIP country database is empty");
    // Loading is finished, so the spare capacity left by growing the arrays is given back.
    db.v4_starts_.shrink_to_fit();
    db.v4_ends_.shrink_to_fit();
    db.v4_codes_.shrink_to_fit();
    db.v6_starts_.shrink_to_fit();
    db.v6_ends_.shrink_to_fit();
    db.v6_codes_.shrink_to_fit();
    return db;
}

std::optional<Code> Database::code(const net::IpAddress& address) const {
    if (address.is_v4()) return find(v4_starts_, v4_ends_, v4_codes_, v4_number(address));
    if (const auto mapped = address.to_ipv4_mapped()) return find(v4_starts_, v4_ends_, v4_codes_, v4_number(*mapped));
    return find(v6_starts_, v6_ends_, v6_codes_, v6_number(address));
}

std::optional<std::string> Database::country(const net::IpAddress& address) const {
    const auto c = code(address);
    if (!c) return std::nullopt;
    // The code has no terminating zero, so the length is given explicitly.
    return std::string(c->data(), 2);
}

}  // namespace geoip
