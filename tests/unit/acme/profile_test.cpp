// The profile layout: profile and log directory names, and the profile record read back with its
// file rules and identity checks.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "acme/profile.h"

namespace {

namespace fs = std::filesystem;

// The defaults match the directory the fixture creates: id "www", provider "http01" and
// environment "staging" give "staging-www-http01". Callers change the id or the provider to break
// one part of that identity.
tls::Certificate managed(std::string id = "www", std::string provider = "http01") {
    tls::Certificate certificate;
    certificate.id = std::move(id);
    certificate.issuer = tls::Issuer{std::move(provider), "staging", true};
    return certificate;
}

// A profile is named environment, then id, then provider, but rfc2136 adds no suffix:
// "staging-www" against "staging-www-http01". Mind the argument order: profile_name takes the id
// first, certbot_log_directory takes it last.
TEST(Profile, NamesFollowProviderAndEnvironment) {
    EXPECT_EQ(acme::profile_name("www", "rfc2136", "staging"), "staging-www");
    EXPECT_EQ(acme::profile_name("www", "http01", "staging"), "staging-www-http01");
    EXPECT_EQ(acme::certbot_log_directory("/data/certs", "rfc2136", "staging", "www"),
              "/data/certs/acme/staging-www/logs");
    EXPECT_EQ(acme::certbot_log_directory("/data/certs", "http01", "production", "www"),
              "/data/certs/acme/production-www-http01/logs");
    // The byte 0xFF is not valid UTF-8, so it comes out as U+FFFD, the three bytes EF BF BD, and
    // the directory stays valid text.
    EXPECT_EQ(acme::certbot_log_directory("/d\xff", "ovh", "staging", "a"), "/d\xEF\xBF\xBD/acme/staging-a-ovh/logs");
}

// Gives each test an empty profile directory under a name holding the process id, so test
// processes running side by side do not share it.
class ProfileRecord : public ::testing::Test {
protected:
    ProfileRecord() : dir_(fs::temp_directory_path() / ("zg-acme-profile-" + std::to_string(::getpid()))) {
        // Clears what an earlier process with the same id may have left. Only the directory is
        // made afterwards, not profile.json, and the missing file case depends on that.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "acme" / "staging-www-http01");
    }
    ~ProfileRecord() override { fs::remove_all(dir_); }

    fs::path record() const { return dir_ / "acme" / "staging-www-http01" / "profile.json"; }

    // Removing the old record first means that neither its mode nor a link in its place carries
    // over. The stream is a temporary, so the text is flushed and closed before the mode is set;
    // chmod then gives the exact mode whatever the umask.
    void write(const std::string& text, mode_t mode = 0600) {
        fs::remove(record());
        std::ofstream(record()) << text;
        ::chmod(record().c_str(), mode);
    }

    // Turns a success into "<names>", so a record that is wrongly accepted shows up as a mismatch
    // with the expected message.
    std::string failure(const tls::Certificate& certificate = managed()) {
        auto domains = acme::profile_domains(dir_, certificate);
        return domains ? "<names>" : domains.error().joined();
    }

    const fs::path dir_;
};

// The names come back in stored order, and the extra "email" member does not stop the read.
TEST_F(ProfileRecord, ReadsTheStoredNames) {
    write(
        R"({"certificate_id":"www","provider":"http01","environment":"staging","domains":["www.test","*.b.test"],"email":"a@b.c"})");
    auto domains = acme::profile_domains(dir_, managed());
    ASSERT_TRUE(domains) << domains.error().joined();
    EXPECT_EQ(*domains, (std::vector<std::string>{"www.test", "*.b.test"}));
}

TEST_F(ProfileRecord, Refusals) {
    const std::string good = R"("certificate_id":"www","provider":"http01","environment":"staging")";
    tls::Certificate plain = managed();
    plain.issuer.reset();
    // No record exists yet, so these messages show that the issuer, the id and the provider are
    // checked before a missing file is reported.
    EXPECT_EQ(failure(plain), "no issuer");
    EXPECT_EQ(failure(managed("a/b")), "invalid profile identity");
    EXPECT_EQ(failure(managed("www", "dnsimple")), "invalid profile identity");
    EXPECT_EQ(failure(), "No such file or directory");

    // The content is valid here; only the group read bit of 0640 is wrong.
    write("{" + good + R"(,"domains":["www.test"]})", 0640);
    EXPECT_EQ(failure(), "private metadata permissions");
    // Still valid JSON with mode 0600, but the padding alone is 16384 bytes, so the whole record
    // is larger than that.
    write("{" + good + R"(,"domains":["www.test"],"pad":")" + std::string(16384, 'x') + "\"}");
    EXPECT_EQ(failure(), "invalid private metadata");
    // Well formed, but the record says rfc2136 while the certificate and the directory say http01.
    write(R"({"certificate_id":"www","provider":"rfc2136","environment":"staging","domains":["www.test"]})");
    EXPECT_EQ(failure(), "profile identity mismatch");
    std::string seventeen;
    // Builds "h0.test" to "h16.test", with a comma before each name but the first. Seventeen names
    // are refused with the same message as an empty list.
    for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"h" + std::to_string(i) + ".test\"";
    write("{" + good + R"(,"domains":[)" + seventeen + "]}");
    EXPECT_EQ(failure(), "invalid profile names");
    write("{" + good + R"(,"domains":[]})");
    EXPECT_EQ(failure(), "invalid profile names");
    write("{" + good + R"(,"domains":["bad host"]})");
    // From here to the broken JSON only the refusal matters, not its wording.
    EXPECT_NE(failure(), "<names>");
    write("{" + good + "}");
    EXPECT_NE(failure(), "<names>");
    write("not json");
    EXPECT_NE(failure(), "<names>");

    // The record is valid and keeps its mode when renamed, so the link put in its place is the
    // only reason left to refuse it. The message is the system's text for ELOOP.
    write("{" + good + R"(,"domains":["www.test"]})");
    const fs::path real = dir_ / "elsewhere.json";
    fs::rename(record(), real);
    fs::create_symlink(real, record());
    EXPECT_EQ(failure(), "Too many levels of symbolic links");
}

}  // namespace
