/*
 * Converts IP and socket addresses between text and byte form. Parsing runs through a cursor over
 * the text: the public functions try one syntax, reset the cursor and try the next, and accept a
 * result only when the whole text was consumed. Groups and octets are then packed into bytes in
 * network order. Formatting goes the other way, regrouping the bytes and compressing zeros for
 * IPv6.
 */
#include "net/address.h"

#include <charconv>
#include <cstdio>

namespace net {

namespace {

// A backtracking cursor: every read either succeeds and advances, or fails and leaves the
// position unchanged.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }

    bool read_char(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Digits in `radix`; at most `max_digits` of them when not zero; a leading zero is refused
    // for multi-digit numbers unless allowed; the value must fit `limit`.
    std::optional<std::uint64_t> read_number(int radix, std::size_t max_digits, bool allow_zero_prefix,
                                             std::uint64_t limit) {
        // Kept so that a failure after some digits can put the cursor back.
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        std::size_t digits = 0;
        const bool leading_zero = pos_ < text_.size() && text_[pos_] == '0';
        while (pos_ < text_.size()) {
            const int digit = digit_value(text_[pos_], radix);
            if (digit < 0) break;
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
            ++digits;
            ++pos_;
            // Testing after each digit keeps the 64-bit value from overflowing, as the largest
            // limit passed is 0xffffffff. An overlong number fails as a whole instead of being
            // cut: with limit 255, "256" fails at the 6 and the cursor returns to the 2.
            if (value > limit || (max_digits != 0 && digits > max_digits)) {
                pos_ = start;
                return std::nullopt;
            }
        }
        // A lone "0" passes either way; "01" passes only with allow_zero_prefix.
        if (digits == 0 || (!allow_zero_prefix && leading_zero && digits > 1)) {
            pos_ = start;
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
        const std::size_t start = pos_;
        std::array<std::uint8_t, 4> octets{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0 && !read_char('.')) {
                pos_ = start;
                return std::nullopt;
            }
            auto octet = read_number(10, 3, false, 255);
            if (!octet) {
                pos_ = start;
                return std::nullopt;
            }
            octets[i] = static_cast<std::uint8_t>(*octet);
        }
        return octets;
    }

    // Reads the groups before "::", then those after it. For "2001:db8::1" the head has 2 groups,
    // the tail may hold up to 5 and holds 1, which lands in slot 7; slots 2 to 6 stay zero.
    std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
        const std::size_t start = pos_;
        std::array<std::uint16_t, 8> head{};
        auto [head_size, head_ipv4] = read_groups(head.data(), 8);
        if (head_size == 8) return head;
        // A dotted IPv4 part may only end the address.
        if (head_ipv4 || !read_char(':') || !read_char(':')) {
            pos_ = start;
            return std::nullopt;
        }
        // "::" stands for at least one zero group.
        std::array<std::uint16_t, 7> tail{};
        // Seven head groups give a limit of 0, so "1:2:3:4:5:6:7::" is complete with an empty
        // tail.
        const std::size_t limit = 8 - (head_size + 1);
        auto [tail_size, tail_ipv4] = read_groups(tail.data(), limit);
        (void)tail_ipv4;
        // Tail groups are aligned to the end; the untouched slots between are the zeros that "::"
        // stands for.
        for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
        return head;
    }

    // No digit cap applies, so ":00080" reads as 80, while ":65536" fails and leaves the colon
    // unread.
    std::optional<std::uint16_t> read_port() {
        const std::size_t start = pos_;
        if (!read_char(':')) return std::nullopt;
        auto port = read_number(10, 0, true, 0xffff);
        if (!port) {
            pos_ = start;
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(*port);
    }

    std::size_t position() const { return pos_; }
    void reset(std::size_t position) { pos_ = position; }

private:
    static int digit_value(char c, int radix) {
        if (c >= '0' && c <= '9') return c - '0';
        if (radix == 16) {
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        }
        return -1;
    }

    // Colon-separated groups, at most `limit`; a dotted IPv4 part may take the place of the
    // last two. Returns how many groups were read and whether an IPv4 part ended them.
    std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i) {
            const std::size_t before = pos_;
            if (i + 1 < limit) {
                if (i == 0 || read_char(':')) {
                    if (auto v4 = read_ipv4()) {
                        groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
                        groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
                        return {i + 2, true};
                    }
                }
                // The failed IPv4 attempt may have consumed the separating colon, which the
                // hexadecimal attempt below must read again.
                pos_ = before;
            }
            if (i > 0 && !read_char(':')) return {i, false};
            auto group = read_number(16, 4, true, 0xffff);
            if (!group) {
                // Gives back the colon before the missing group too, so that read_ipv6 finds both
                // colons of "::".
                pos_ = before;
                return {i, false};
            }
            groups[i] = static_cast<std::uint16_t>(*group);
        }
        return {limit, false};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

IpAddress from_octets(const std::array<std::uint8_t, 4>& octets) {
    return IpAddress::v4(octets[0], octets[1], octets[2], octets[3]);
}

std::string hex(std::uint16_t value) {
    // A 16-bit value takes at most four digits plus the terminator.
    char buffer[8];
    const int n = std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(value));
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

// Bytes 4 to 15 keep their zero defaults, which equality relies on because it compares the whole
// array.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress address;
    address.family = Family::v4;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

IpAddress IpAddress::v6(const std::array<std::uint16_t, 8>& groups) {
    IpAddress address;
    address.family = Family::v6;
    for (std::size_t i = 0; i < 8; ++i) {
        address.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return address;
}

std::array<std::uint16_t, 8> IpAddress::groups() const {
    std::array<std::uint16_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    return out;
}

bool IpAddress::is_unspecified() const {
    const std::size_t n = is_v4() ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

bool IpAddress::is_loopback() const {
    if (is_v4()) return bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i) {
        if (bytes[i] != 0) return false;
    }
    return bytes[15] == 1;
}

bool IpAddress::is_multicast() const {
    if (is_v4()) return bytes[0] >= 224 && bytes[0] <= 239;
    return bytes[0] == 0xff;
}

// Requires ten zero bytes followed by two 0xff bytes; an IPv4 address gives nullopt, not itself.
std::optional<IpAddress> IpAddress::to_ipv4_mapped() const {
    if (!is_v6()) return std::nullopt;
    for (std::size_t i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return std::nullopt;
    }
    if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
    return IpAddress::v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    Parser p(text);
    if (auto v4 = p.read_ipv4(); v4 && p.at_end()) return from_octets(*v4);
    // A valid IPv4 start with trailing text leaves the cursor advanced, so the IPv6 attempt has to
    // begin again at 0.
    p.reset(0);
    if (auto v6 = p.read_ipv6(); v6 && p.at_end()) return IpAddress::v6(*v6);
    return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    Parser p(text);
    if (auto v4 = p.read_ipv4()) {
        if (auto port = p.read_port(); port && p.at_end()) {
            SocketAddress address;
            address.ip = from_octets(*v4);
            address.port = *port;
            return address;
        }
    }
    p.reset(0);
    // From here on brackets are mandatory, so a bare IPv6 address with a port is refused.
    if (!p.read_char('[')) return std::nullopt;
    auto v6 = p.read_ipv6();
    if (!v6) return std::nullopt;
    std::uint32_t scope_id = 0;
    const std::size_t before_scope = p.position();
    if (p.read_char('%')) {
        if (auto scope = p.read_number(10, 0, true, 0xffffffffu)) {
            scope_id = static_cast<std::uint32_t>(*scope);
        } else {
            // Back on the '%', the check for ']' below fails, so a named zone such as
            // "[fe80::1%eth0]:80" is refused.
            p.reset(before_scope);
        }
    }
    if (!p.read_char(']')) return std::nullopt;
    auto port = p.read_port();
    if (!port || !p.at_end()) return std::nullopt;
    SocketAddress address;
    address.ip = IpAddress::v6(*v6);
    address.port = *port;
    address.scope_id = scope_id;
    return address;
}

std::string to_string(const IpAddress& address) {
    if (address.is_v4()) {
        char text[16];
        char* end = text;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0) *end++ = '.';
            end = std::to_chars(end, text + sizeof text, address.bytes[i]).ptr;
        }
        return std::string(text, end);
    }
    if (address.is_unspecified()) return "::";
    if (address.is_loopback()) return "::1";
    if (auto mapped = address.to_ipv4_mapped()) return "::ffff:" + to_string(*mapped);

    const auto groups = address.groups();
    std::size_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (groups[i] == 0) {
            if (run_len == 0) run_start = i;
            ++run_len;
            // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes
            // 1::2:0:0:3:4.
            if (run_len > best_len) {
                best_start = run_start;
                best_len = run_len;
            }
        } else {
            run_len = 0;
        }
    }
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out += ':';
            out += hex(groups[i]);
        }
        return out;
    };
    // A single zero group is written as "0". An empty range joins to an empty string, so a run at
    // either end still gives a correct "::".
    if (best_len > 1) return join(0, best_start) + "::" + join(best_start + best_len, 8);
    return join(0, 8);
}

std::string to_string(const SocketAddress& address) {
    if (address.ip.is_v4()) return to_string(address.ip) + ":" + std::to_string(address.port);
    // Brackets keep the address's colons apart from the port's, as in "[fe80::1%3]:443".
    std::string out = "[" + to_string(address.ip);
    if (address.scope_id != 0) out += "%" + std::to_string(address.scope_id);
    out += "]:" + std::to_string(address.port);
    return out;
}

}  // namespace net
