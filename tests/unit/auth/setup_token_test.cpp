// The setup-token file: what start-up accepts, refuses and creates.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "auth/files.h"

namespace fs = std::filesystem;

namespace {

// 64 hexadecimal digits, the length the loader demands; the cases below shorten, double or alter
// it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Gives each test an empty directory of its own and removes it afterwards, so a token file left by
// one test cannot be found by the next.
class SetupTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a
        // writable string.
        std::string pattern = (fs::temp_directory_path() / "zg-setup-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& content, mode_t mode) {
        const fs::path path = dir_ / "setup-token";
        // The temporary stream is closed at the end of this statement, and the mode is set after
        // that, so the umask has no say in it.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
    }
    fs::path dir_;
};

TEST_F(SetupTokenTest, ReadsTheTrimmedTokenOrRefusesWithItsReason) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        std::string expected;  // the token, or the error message
    };
    std::string upper = kToken;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"plain with line feed", kToken + "\n", 0600, kToken},
        {"upper case kept", upper + "\n", 0600, upper},
        {"blank lines around", "\n\n  " + kToken + "\n\n", 0600, kToken},
        {"owner read only", kToken, 0400, kToken},
        {"group readable", kToken, 0640, "token permissions must be 600"},
        {"63 digits", kToken.substr(1), 0600, "invalid setup token"},
        {"not hexadecimal", kToken.substr(1) + "g", 0600, "invalid setup token"},
        {"129 bytes", kToken + kToken + "\n", 0600, "invalid setup token file"},
    };
    for (const auto& c : cases) {
        write(c.content, c.mode);
        auto token = auth::files::load_setup_token(dir_);
        // Token and error message share one string, so a single column can describe both results.
        const std::string got = token ? *token : token.error().message();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The target holds a valid token with mode 600, so the link alone is the reason for the refusal.
TEST_F(SetupTokenTest, LinksAreRefusedEvenWhenDangling) {
    const fs::path target = dir_ / "elsewhere";
    std::ofstream(target) << kToken;
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, dir_ / "setup-token");
    auto linked = auth::files::load_or_create_setup_token(dir_);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "token must be a regular file");

    // Without its target the link must not pass for a missing file, or a token would be created
    // through it.
    fs::remove(target);
    auto dangling = auth::files::load_or_create_setup_token(dir_);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().message(), "token must be a regular file");
}

// Loading alone reports a missing file and creates nothing; that is left to
// load_or_create_setup_token.
TEST_F(SetupTokenTest, CreatesAPrivateTokenOnceAndReadsItBack) {
    auto missing = auth::files::load_setup_token(dir_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "setup token does not exist");

    auto created = auth::files::load_or_create_setup_token(dir_);
    ASSERT_TRUE(created) << created.error().joined();
    EXPECT_EQ(created->size(), 64u);
    EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::lstat((dir_ / "setup-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One byte more than the token, which is trimmed again on reading: the second call returns
    // exactly the 64 digits.
    EXPECT_EQ(st.st_size, 65);

    auto again = auth::files::load_or_create_setup_token(dir_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *created);
}

}  // namespace
