#include <gtest/gtest.h>

#include <string>

#include "model/tls/file_names.h"

namespace {

TEST(CertificateFileNames, SimpleNameRule) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"default.pem", true},
        {"x.y-z_1", true},
        {".hidden", true},
        {".", true},
        {std::string(96, 'a'), true},
        {std::string(97, 'a'), false},
        {"", false},
        {"../a.pem", false},
        {"a..pem", false},
        {"a/b.pem", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tls::is_simple_file_name(c.name), c.accepted) << c.name;
        const auto status = tls::check_file_name(c.name);
        EXPECT_EQ(status.has_value(), c.accepted) << c.name;
        if (!status) {
            EXPECT_EQ(status.error().message(), tls::kFileNameMessage);
        }
    }
}

TEST(CertificateFileNames, PairNamesLeaveRoomForTheirSuffix) {
    // A stored pair is loaded by its full file names, so N itself may have at most 92 bytes.
    EXPECT_TRUE(tls::check_pair_name(std::string(92, 'n')));
    EXPECT_FALSE(tls::check_pair_name(std::string(93, 'n')));
    // The longest name of an externally deployed pair: "external-" id "-" 32 hex digits.
    const std::string hex(32, 'a');
    EXPECT_TRUE(tls::check_pair_name("external-" + std::string(50, 'c') + "-" + hex));
    EXPECT_FALSE(tls::check_pair_name("external-" + std::string(51, 'c') + "-" + hex));
    EXPECT_TRUE(tls::check_pair_name("default"));
    EXPECT_FALSE(tls::check_pair_name(""));
    EXPECT_FALSE(tls::check_pair_name("."));  // its files would be "..pem" and "..key"
    EXPECT_FALSE(tls::check_pair_name("a/b"));
    EXPECT_EQ(tls::check_pair_name("x.").error().message(), tls::kFileNameMessage);
}

}  // namespace
