/*
 * Obtains a new administrator password from a descriptor or from two hidden terminal entries, and
 * returns it only after the UTF-8 and policy checks pass. The terminal route runs once per entry:
 * echo off, prompt, read to the newline, restore the saved settings; the two entries are then
 * compared. Both routes collect bytes in a SecretBuffer with its capacity reserved up front and
 * copy the accepted bytes into a fresh one for the caller.
 */
#include "main/password_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "auth/password.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace cli {
namespace {

// Bytes the terminal form reads per entry before it stops taking more (the rest of the line is
// still consumed).
constexpr std::size_t kMaxTerminalEntry = 1024;

// Encoding is tested first, so the policy only sees well-formed text. Typed entries have no other
// UTF-8 check.
base::Status policy(const base::SecretBuffer& password) {
    if (!base::valid_utf8(password.view())) return base::fail("auth.password_policy");
    return auth::password_policy(password.view());
}

// Writes a prompt where the person typing sees it: the controlling terminal, else standard error.
void prompt(std::string_view text) {
    base::UniqueFd tty(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
    const int fd = tty.valid() ? tty.get() : STDERR_FILENO;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A prompt that cannot be written is dropped, and the entry goes on without it.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// One line from the terminal on standard input, echo off for its duration.
base::Result<base::SecretBuffer> read_hidden_line(std::string_view text) {
    // Echo goes off (dropping anything typed ahead) before the prompt shows: whoever answers
    // the prompt as soon as it appears must not have the answer flushed away.
    termios saved{};
    // Fails when standard input is no terminal; the settings are then neither changed nor
    // restored.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Still echoes the newline, so the cursor leaves the prompt line after Enter.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    prompt(text);
    base::SecretBuffer line;
    line.reserve(kMaxTerminalEntry);
    bool failed = false;
    while (true) {
        std::uint8_t byte = 0;
        // Reading single bytes leaves whatever follows the newline for the next entry.
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0 || byte == '\n') break;
        if (line.size() < kMaxTerminalEntry) line.push_back(byte);
    }
    // Restored before the failure check, so a read error also leaves echo on.
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
    if (failed) return base::fail("cannot read password from the terminal");
    if (!line.empty() && line.data()[line.size() - 1] == '\r') line.resize(line.size() - 1);
    return line;
}

}  // namespace

bool same_secret(const base::SecretBuffer& a, const base::SecretBuffer& b) {
    const std::size_t longest = a.size() > b.size() ? a.size() : b.size();
    // Absent bytes count as 0 below, so without this flag "a" would equal "a" followed by a NUL
    // byte.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < longest; ++i) {
        const std::uint8_t x = i < a.size() ? a.data()[i] : 0;
        const std::uint8_t y = i < b.size() ? b.data()[i] : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

// Reads to end of input or 131 bytes. A password of 128 bytes, the maximum the prompt names, takes
// 130 with CR LF, so one of 129 still arrives whole and is seen to be too long.
base::Result<base::SecretBuffer> read_password_from(int fd) {
    base::SecretBuffer input;
    input.reserve(kMaxStdinPassword);
    while (input.size() < kMaxStdinPassword) {
        std::uint8_t chunk[kMaxStdinPassword];
        const ssize_t n = ::read(fd, chunk, kMaxStdinPassword - input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before the wipe, which might change errno.
            const int saved = errno;
            base::wipe(chunk);
            return base::fail(base::Error(std::strerror(saved)).context("cannot read password from stdin"));
        }
        if (n == 0) break;
        input.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
        base::wipe(chunk);
    }
    if (!base::valid_utf8(input.view())) {
        return base::fail(base::Error("stream did not contain valid UTF-8").context("cannot read password from stdin"));
    }
    std::size_t size = input.size();
    // Removes one line ending at most: "pw\r\n" gives "pw", "pw\n\n" keeps one LF, and a CR with
    // no LF after it stays.
    if (size > 0 && input.data()[size - 1] == '\n') {
        --size;
        if (size > 0 && input.data()[size - 1] == '\r') --size;
    }
    base::SecretBuffer password(std::span<const std::uint8_t>(input.data(), size));
    if (auto checked = policy(password); !checked) return std::unexpected(std::move(checked.error()));
    return password;
}

base::Result<base::SecretBuffer> read_password(bool password_stdin) {
    if (password_stdin) return read_password_from(STDIN_FILENO);
    if (::isatty(STDIN_FILENO) != 1) return base::fail("use --password-stdin for non-interactive password input");
    base::SecretBuffer first = ZG_TRY(read_hidden_line("New password (12-128 UTF-8 bytes): "));
    base::SecretBuffer second = ZG_TRY(read_hidden_line("Confirm new password: "));
    if (!same_secret(first, second)) return base::fail("passwords do not match");
    base::SecretBuffer password(first.bytes());
    first.clear();
    second.clear();
    if (auto checked = policy(password); !checked) return std::unexpected(std::move(checked.error()));
    return password;
}

}  // namespace cli
