// The GeoIP database: rows, quoting and comments, the load errors in their order, lookups at the
// range edges and in gaps, the IPv4-mapped form, and the real country table.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "geoip/database.h"

namespace {

namespace fs = std::filesystem;

// Owns a scratch directory for its lifetime and deletes it with its contents on destruction, also
// when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        // The process id separates test processes running at the same time, and the counter
        // separates directories within one process.
        path_ =
            fs::temp_directory_path() / ("zg-geoip-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // Clears what an earlier process with the same id may have left behind, so a test
        // expecting a missing file really finds none.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

    void write(std::string_view name, std::string_view text) const {
        // Binary mode keeps line endings and invalid bytes exactly as the test wrote them. The
        // stream closes on return, so the file is complete before it is loaded.
        std::ofstream out(path_ / name, std::ios::binary);
        out << text;
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// One valid row, used so that a test varying the IPv4 table cannot fail because of the IPv6 one.
constexpr std::string_view kV6 = "2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP\n";

// Unwraps the parse result unchecked, so the text must be a valid address.
net::IpAddress ip(std::string_view text) { return *net::parse_ip_address(text); }

// Writes both tables and loads them. The directory is deleted on return, so later lookups work
// from what was loaded and not from the files.
base::Result<geoip::Database> load(std::string_view v4, std::string_view v6 = kV6) {
    TempDir dir;
    dir.write(geoip::kIpv4File, v4);
    dir.write(geoip::kIpv6File, v6);
    return geoip::Database::load(dir.path());
}

TEST(GeoIpDatabase, ReadsRowsAndLooksUpRanges) {
    // Covers a comment, a blank line, a CRLF ending, quotes with spaces around and inside them,
    // lower-case codes, and a last row without a newline. The codes ZZZ and A1 are not two
    // letters: their rows are skipped without an error.
    const auto db = load(
        "# start,end,country\n"
        "\n"
        "1.0.0.0,1.0.0.255,au\r\n"
        "  \"1.0.2.0\" , \"1.0.2.255\" , \" de \"  \n"
        "1.0.3.0,1.0.3.255,ZZZ\n"
        "1.0.4.0,1.0.4.0,A1\n"
        "1.0.5.1,1.0.5.1,fr");
    ASSERT_TRUE(db) << db.error().joined();
    // Only the AU, DE and FR rows are kept.
    EXPECT_EQ(db->ipv4_ranges(), 3u);
    EXPECT_EQ(db->ipv6_ranges(), 1u);
    const struct {
        const char* address;
        std::optional<std::string> country;
    } cases[] = {
        {"1.0.0.0", "AU"},         {"1.0.0.255", "AU"},
        {"1.0.1.0", std::nullopt}, {"0.255.255.255", std::nullopt},
        {"1.0.2.7", "DE"},         {"1.0.3.5", std::nullopt},
        {"1.0.5.1", "FR"},         {"1.0.5.2", std::nullopt},
        {"::ffff:1.0.0.1", "AU"},  {"::1.0.0.1", std::nullopt},
        {"2001:200::1", "JP"},     {"2001:201::", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(db->country(ip(c.address)), c.country);
    }
}

TEST(GeoIpDatabase, RefusesBadTablesWithTheirMessage) {
    const struct {
        const char* name;
        std::string v4;
        std::string v6;
        std::string message;
    } cases[] = {
        {"one field", "1.0.0.0\n", std::string(kV6), "GeoIP CSV missing end address"},
        {"two fields", "1.0.0.0,1.0.0.255\n", std::string(kV6), "GeoIP CSV missing country"},
        {"four fields", "1.0.0.0,1.0.0.255,AU,x\n", std::string(kV6), "GeoIP CSV has unexpected columns"},
        {"header line", "start,end,country\n", std::string(kV6), "invalid GeoIP IPv4 start"},
        {"ipv6 in the ipv4 file", "::1,::2,AU\n", std::string(kV6), "invalid GeoIP IPv4 start"},
        {"bad end", "1.0.0.0,1.0.0.256,AU\n", std::string(kV6), "invalid GeoIP IPv4 end"},
        {"reversed", "1.0.0.9,1.0.0.1,AU\n", std::string(kV6), "invalid GeoIP IPv4 range"},
        {"overlap", "1.0.0.0,1.0.0.255,AU\n1.0.0.255,1.0.1.255,AU\n", std::string(kV6),
         "GeoIP IPv4 ranges overlap or are unsorted"},
        {"unsorted", "1.0.1.0,1.0.1.255,AU\n1.0.0.0,1.0.0.255,AU\n", std::string(kV6),
         "GeoIP IPv4 ranges overlap or are unsorted"},
        {"a skipped row still orders", "1.0.0.0,1.0.0.255,ZZZ\n1.0.0.7,1.0.1.0,AU\n", std::string(kV6),
         "GeoIP IPv4 ranges overlap or are unsorted"},
        {"ipv4 in the ipv6 file", "1.0.0.0,1.0.0.255,AU\n", "1.0.0.0,1.0.0.255,AU\n", "invalid GeoIP IPv6 start"},
        {"ipv6 reversed", "1.0.0.0,1.0.0.255,AU\n", "2001::9,2001::1,JP\n", "invalid GeoIP IPv6 range"},
        {"ipv6 only comments", "1.0.0.0,1.0.0.255,AU\n", "# nothing\n", "GeoIP country database is empty"},
        {"invalid utf-8", "1.0.0.0,1.0.0.255,AU\n\xff\n", std::string(kV6), "read GeoIP IPv4 row 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto db = load(c.v4, c.v6);
        // An ASSERT returns from the test function, so the first table that loads by mistake ends
        // the loop; the trace names the case.
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), c.message);
    }
}

TEST(GeoIpDatabase, MissingFileAndSizeLimit) {
    TempDir dir;
    // A valid IPv4 table lets the load get as far as the absent IPv6 file, whose path the message
    // must name.
    dir.write(geoip::kIpv4File, "1.0.0.0,1.0.0.255,AU\n");
    auto db = geoip::Database::load(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "open GeoIP database " + (dir.path() / geoip::kIpv6File).string());
    EXPECT_FALSE(db.error().causes().empty());

    // A sparse file one byte over the limit is refused before any line is read.
    dir.write(geoip::kIpv6File, std::string(kV6));
    // Growing the file only changes its length and fills it with zeros, so the test need not write
    // that much data.
    fs::resize_file(dir.path() / geoip::kIpv4File, geoip::kMaxFileBytes + 1);
    db = geoip::Database::load(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "GeoIP database file is larger than 256 MiB");
}

// The real table of the pinned npm package (start,end,country rows).
TEST(GeoIpDatabase, LoadsTheRealTable) {
    const fs::path package = fs::path(ZG_SOURCE_DIR) / "third_party/npm/node_modules/@ip-location-db/asn-country";
    // The skip returns at once. Only the IPv4 file is looked for; if the IPv6 one alone were
    // absent, copy_file would throw and fail the test.
    if (!fs::exists(package / "asn-country-ipv4.csv")) GTEST_SKIP() << "the npm fixture package is not installed";
    TempDir dir;
    fs::copy_file(package / "asn-country-ipv4.csv", dir.path() / geoip::kIpv4File);
    fs::copy_file(package / "asn-country-ipv6.csv", dir.path() / geoip::kIpv6File);
    const auto db = geoip::Database::load(dir.path());
    ASSERT_TRUE(db) << db.error().joined();
    // Exact counts belong to the pinned data, so they must be updated together with the package.
    EXPECT_EQ(db->ipv4_ranges(), 141'822u);
    EXPECT_EQ(db->ipv6_ranges(), 68'368u);
    EXPECT_EQ(db->country(ip("1.0.0.1")), "AU");
    EXPECT_EQ(db->country(ip("2001:200::1")), "JP");
}

}  // namespace
