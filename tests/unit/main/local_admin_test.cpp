// The pieces of the command line's online and administrator commands that need no server: the
// loopback rule, password input from a descriptor, external PEM files, the certificate scan and
// the pinning decision.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "main/external_pem.h"
#include "main/local_admin_client.h"
#include "main/password_input.h"
#include "tls/generate.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Owns a directory named after the process id and the running test, so tests running side by side
// do not share files. The destructor deletes the whole tree. It needs a current test, so it can't
// be created outside one.
class TempDir {
public:
    TempDir()
        : path_(fs::temp_directory_path() / ("zg-cli-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(path_);
        fs::create_directories(path_);
        // Sets the mode to 0700 whatever the umask of the test run is.
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes the bytes, then sets the mode explicitly, so the result does not depend on the umask. The
// default mode is 0600, which the private key check accepts.
void write_file(const fs::path& path, const std::string& bytes,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the mode changes or anyone reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep whitespace and newlines, which formatted reading would drop. A
    // file that can't be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the joined error text, or an empty string on success. Comparing it with an expected
// message therefore also fails when the call unexpectedly succeeds, without touching a missing
// error.
template <typename T>
std::string error_of(const base::Result<T>& result) {
    return result ? "" : result.error().joined();
}

TEST(LocalAdminAddress, OnlyLoopbackAddressesAreAccepted) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1:9090", true},     {"127.5.6.7:9090", true}, {"[::1]:9090", true},
        {"0.0.0.0:9090", false},      {"[::]:9090", false},     {"[::ffff:127.0.0.1]:9090", false},
        {"192.168.1.10:9090", false}, {"[::2]:9090", false},
    };
    for (const auto& [text, accepted] : cases) {
        auto address = net::parse_socket_address(text);
        // Refused rows must still parse, so that the refusal comes from the loopback rule and not
        // from bad syntax.
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(loopback_admin_address(*address), accepted) << text;
    }
    // An IPv6 authority keeps its brackets, without which the port could not be told from the
    // address.
    EXPECT_EQ(authority_of(*net::parse_socket_address("[::1]:9090")), "[::1]:9090");
    EXPECT_EQ(authority_of(*net::parse_socket_address("127.0.0.1:9090")), "127.0.0.1:9090");
}

// Standard-input passwords through a pipe: the trailing LF (and one CR before it) go, nothing
// else is trimmed, 131 bytes at most are read, the policy applies.
TEST(PasswordInput, StandardInputForms) {
    struct Case {
        std::string input;
        std::string password;  // when accepted
        std::string error;     // when refused
    };
    const std::string twelve = "abcdefghijkl";
    // Lengths are counted in bytes after the line ending is removed. The eleven letters before the
    // LF are too short, 128 bytes pass and 129 do not. Six two-byte characters make 12 bytes and
    // pass. With two LFs only the last goes, and the one left over is refused, as is a CR with no
    // LF after it. In the 132-byte input the cut at 131 keeps the first byte of the last
    // character, so the UTF-8 error comes before the length rule. The NUL row is 13 bytes long, so
    // its length is not what refuses it.
    const std::vector<Case> cases = {
        {twelve + "\r\n", twelve, ""},
        {twelve + "\n", twelve, ""},
        {twelve, twelve, ""},
        {"  " + twelve + "  \n", "  " + twelve + "  ", ""},
        {twelve + "\r", "", "auth.password_policy"},
        {twelve + "\n\n", "", "auth.password_policy"},
        {"abcdefghijk\n", "", "auth.password_policy"},
        {std::string(128, 'x') + "\n", std::string(128, 'x'), ""},
        {std::string(129, 'x'), "", "auth.password_policy"},
        // 12 two-byte characters are 24 bytes.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},
        {std::string(200, 'x'), "", "auth.password_policy"},
        // The cut after 131 bytes splits a two-byte character.
        {std::string(130, 'x') + "\xc3\xa9", "", "cannot read password from stdin: stream did not contain valid UTF-8"},
        {"abcdefghijk\xff\n", "", "cannot read password from stdin: stream did not contain valid UTF-8"},
        {"abcdef\0ghijkl"s, "", "auth.password_policy"},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The longest input is 200 bytes and fits in the pipe buffer, so writing before anyone
        // reads can't block. The write end is then closed, so the reader sees end of input after
        // the last byte.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        auto password = read_password_from(fds[0]);
        ::close(fds[0]);
        // An empty error marks a row that must be accepted; its password must then match byte for
        // byte.
        if (c.error.empty()) {
            ASSERT_TRUE(password) << c.input << ": " << password.error().joined();
            EXPECT_EQ(password->view(), c.password);
        } else {
            EXPECT_EQ(error_of(password), c.error) << c.input;
        }
    }
}

TEST(PasswordInput, EntriesCompareByLengthAndEveryByte) {
    EXPECT_TRUE(same_secret(base::SecretBuffer(std::string_view("same password")),
                            base::SecretBuffer(std::string_view("same password"))));
    // A proper prefix must not match, nor may a string of equal length that differs only in its
    // last byte.
    EXPECT_FALSE(same_secret(base::SecretBuffer(std::string_view("same password")),
                             base::SecretBuffer(std::string_view("same passwor"))));
    EXPECT_FALSE(same_secret(base::SecretBuffer(std::string_view("same password")),
                             base::SecretBuffer(std::string_view("same passworD"))));
    EXPECT_FALSE(same_secret(base::SecretBuffer(std::string_view("")), base::SecretBuffer(std::string_view("x"))));
}

TEST(ExternalPem, LimitsModesAndLinks) {
    TempDir dir;
    const fs::path exact = dir.path() / "exact.pem";
    const fs::path over = dir.path() / "over.pem";
    const fs::path open_key = dir.path() / "open.key";
    const fs::path link = dir.path() / "link.pem";
    // The limit is inclusive: exactly kMaxExternalPem bytes are read whole, one more byte is
    // refused.
    write_file(exact, std::string(kMaxExternalPem, 'a'));
    write_file(over, std::string(kMaxExternalPem + 1, 'a'));
    // Mode 0640: the single group read bit is enough to refuse the file as a private key.
    write_file(open_key, "key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(exact, link);
    // The error names the resolved path, which differs from the one passed in when the temporary
    // directory itself lies behind a link.
    const std::string canonical_key = fs::canonical(open_key).string();

    // The second argument tells whether the file is a private key, and only then does the mode
    // matter.
    auto whole = read_external_pem(exact, false);
    ASSERT_TRUE(whole) << whole.error().joined();
    EXPECT_EQ(whole->size(), kMaxExternalPem);
    // A link is resolved first, so its target is read.
    auto through_link = read_external_pem(link, true);
    ASSERT_TRUE(through_link) << through_link.error().joined();
    EXPECT_EQ(through_link->size(), kMaxExternalPem);
    // The same mode on a certificate is accepted.
    EXPECT_TRUE(read_external_pem(open_key, false));

    EXPECT_EQ(error_of(read_external_pem(over, false)), "external PEM must be a regular file up to 128 KiB");
    // A directory gets the same message as an oversized file, since one text covers both rules.
    EXPECT_EQ(error_of(read_external_pem(dir.path(), false)), "external PEM must be a regular file up to 128 KiB");
    EXPECT_EQ(error_of(read_external_pem(open_key, true)),
              "external private key permissions must not allow group/world access: " + canonical_key);
    // The path fails to resolve, so the message shows it as given. Only the start is compared,
    // because a reason follows it.
    const std::string missing = error_of(read_external_pem("no/such.pem", false));
    EXPECT_TRUE(missing.starts_with("cannot resolve external PEM no/such.pem: ")) << missing;
}

// Generates two real certificate pairs in source_ and leaves certs_, the directory to be scanned,
// empty. Each test copies in what it needs, so the generated files themselves are never part of a
// scan.
class CertificateScan : public ::testing::Test {
protected:
    CertificateScan() : certs_(dir_.path() / "certs") {
        for (const char* name : {"one", "two"}) {
            const base::Status made = tls::generate(source_, name, {"localhost"});
            // Fatal assertions can't be used in a constructor, so a failed generation is recorded
            // here and the test body still runs.
            EXPECT_TRUE(made) << made.error().joined();
        }
        fs::create_directories(certs_);
    }
    std::string pem(const std::string& name) { return read_file(source_ / (name + ".pem")); }
    std::string key(const std::string& name) { return read_file(source_ / (name + ".key")); }
    std::string none_found() const {
        return "no local TLS certificate was found in " + certs_.string() + "; start zel-gate serve first";
    }

    // Must stay the first member: source_ and certs_ are built from its path.
    TempDir dir_;
    fs::path source_ = dir_.path() / "source";
    fs::path certs_;
};

TEST_F(CertificateScan, FilesThatDoNotCountLeaveNothing) {
    // Every file here starts with or leads to a valid certificate, so only its name, type or size
    // can rule it out: an upper-case extension, a bare .pem name, a symbolic link, and a file
    // padded beyond 600 KiB.
    write_file(certs_ / "admin.PEM", pem("one"));
    write_file(certs_ / ".pem", pem("one"));
    fs::create_symlink(source_ / "one.pem", certs_ / "admin.pem");
    write_file(certs_ / "bundle.pem", pem("one") + std::string(600 * 1024, '\n'));
    EXPECT_EQ(error_of(scan_local_certificates(certs_)), none_found());
    // A missing directory is reported as unreadable, unlike an existing one in which nothing
    // counts.
    EXPECT_TRUE(error_of(scan_local_certificates(dir_.path() / "missing"))
                    .starts_with("cannot read local certificate directory " + (dir_.path() / "missing").string()));
}

TEST_F(CertificateScan, EveryCertificateBlockCountsOnce) {
    // A key first, then the certificate; the same certificate again in another file; a
    // corrupt second block after a good first one.
    write_file(certs_ / "pair.pem", key("one") + pem("one"));
    write_file(certs_ / "copy.pem", pem("one"));
    std::string broken = pem("two") + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    write_file(certs_ / "broken.pem", broken);
    // Three files give two entries: pair.pem and copy.pem both hold the first certificate, and
    // broken.pem adds the second. Its corrupt block neither counts nor spoils the good one before
    // it.
    auto found = scan_local_certificates(certs_);
    ASSERT_TRUE(found) << found.error().joined();
    ASSERT_EQ(found->size(), 2u);
    // Strictly less shows that the entries are sorted and that they differ.
    EXPECT_LT((*found)[0], (*found)[1]);
}

TEST_F(CertificateScan, VerifierAcceptsOnlyListedLeaves) {
    write_file(certs_ / "one.pem", pem("one"));
    auto found = scan_local_certificates(certs_);
    ASSERT_TRUE(found);
    LocalAdminCertificateVerifier verifier(*found);
    // An empty certificate matches no entry of the scanned list, so it gets the same refusal as an
    // unknown one.
    EXPECT_TRUE(verifier.check(std::span<const std::uint8_t>()).error().message() ==
                "local administration TLS certificate is not present in data-dir/certs");
    const std::string text = verifier.debug_text();
    EXPECT_TRUE(text.starts_with("LocalAdminCertificateVerifier { expected: [[")) << text;
    EXPECT_NE(text.find("signature_verifier: "), std::string::npos) << text;
    EXPECT_NE(text.find("ecdsa_secp384r1_sha384"), std::string::npos) << text;
}

}  // namespace
}  // namespace cli
