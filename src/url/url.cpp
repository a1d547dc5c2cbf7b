/*
 * Turns text into a normalised Url, resolves references against a base, and reads and writes form
 * data. Both parse overloads clean the text and look for a scheme; a special scheme leads to
 * parse_special, which cuts off fragment and query before it looks for credentials, host, port and
 * path. With a base, a reference that names no host copies the base's fields and replaces what it
 * gives itself. For special schemes the credentials, path, query and fragment are stored already
 * percent-encoded, so text() merely joins them. The parsing views point into a cleaned local
 * string, while the returned Url owns its strings.
 */
#include "url/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <idn2.h>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8_decode.h"
#include "net/address.h"

namespace url {
namespace {

struct SpecialScheme {
    std::string_view name;
    std::uint16_t default_port;
};

constexpr std::array<SpecialScheme, 5> kSpecialSchemes = {{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
}};

// The comparison is exact, so the name must already be in lower case, as take_scheme returns it.
// The pointer leads into the static table and stays valid; null means the scheme is not special.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& entry : kSpecialSchemes) {
        if (entry.name == scheme) return &entry;
    }
    return nullptr;
}

// Unlike std::isalpha and its relatives, these tests ignore the locale and accept negative char
// values, so bytes of 0x80 and above simply fail them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte sets of the standard's percent-encode sets that apply here.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets build on each other, and none of them contains "%". Escapes already in the text
// therefore survive encoding, and encoding a component twice gives the same result as encoding it
// once.
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// The single quote is encoded only for special schemes: "it's" becomes "it%27s" with `special` set
// and stays as it is without.
bool in_query_set(unsigned char c, bool special) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
}
bool in_path_set(unsigned char c) { return in_query_set(c, false) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Adds the delimiters that would otherwise split the credentials or end the authority when text()
// writes them back. The range from "[" to "^" covers "[", "\", "]" and "^".
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

template <class InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned conversion matters: a negative char would shift to a negative index into
        // kHex. Byte 0xE9 gives 0xE and 0x9, so "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". The result is raw bytes, which
// may include NUL or ill-formed UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" of size 3 passes with 0 + 2 < 3, while a
        // trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string preprocess(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Removal happens before any parsing, so a line break inside a scheme or host does not
        // split it: "ht\ntp:" reads as "http:".
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// ---- hosts -----------------------------------------------------------------------------------

std::string serialise_ipv6(const net::IpAddress& address) {
    const auto groups = address.groups();
    // The first longest run of two or more zero groups is written as "::".
    int best_start = -1;
    // Starting at 1 means a lone zero group is not shortened, and the strict comparison below
    // keeps the first of two equally long runs. For 1:0:0:2:0:0:0:3 the run of two is found first,
    // then replaced by the run of three at index 4, giving "[1:0:0:2::3]".
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the rest of the run; the loop's own increment accounts for the last group of
            // it.
            i += best_length - 1;
            continue;
        }
        // No separator is due right after the opening bracket or after "::", which already ends in
        // a colon.
        if (!out.ends_with(':') && out.size() > 1) out += ':';
        static constexpr char kHex[] = "0123456789abcdef";
        const std::uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (g >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is written regardless, so a zero group
            // outside the shortened run appears as "0".
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
    }
    out += ']';
    return out;
}

// One part of an IPv4 host in the standard's number forms: decimal, "0x" hexadecimal or
// leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" or "0X" gets here with nothing left, and it counts as zero. A single "0"
    // was too short for either prefix and is read as decimal.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = base::hex_value(c);
        if (radix == 10 && is_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        // A digit outside the radix refuses the whole part: "08" is taken as octal, and 8 is no
        // octal digit.
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The cap is above every limit parse_ipv4 applies, so a capped value is still refused
        // there. It also keeps the next multiplication, by at most 16, well within 64 bits however
        // long the part is.
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // stays "too large"
    }
    return value;
}

// Returns at least one part, so callers may use back() freely: an empty host gives one empty part,
// and "a." gives "a" and an empty part. The parts are views into `host` and must not outlive its
// text.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts;
}

// The standard's "ends in a number" test: the last label (a final empty one ignored) is all
// digits or a "0x" hexadecimal number.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), is_hex);
}

base::Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return base::fail("invalid IPv4 address: too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return base::fail("invalid IPv4 address: non-numeric part");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return base::fail("invalid IPv4 address: part out of range");
    }
    // With one to four parts the shift is 32, 24, 16 or 8 bits. The checks above keep the count in
    // that range.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return base::fail("invalid IPv4 address: part out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// An all-ASCII name is only lower-cased and skips the IDNA conversion. Other names go through
// libidn2 with non-transitional processing, which keeps characters such as "ß" distinct instead of
// mapping them to "ss".
base::Result<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii =
        std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return base::to_lower_ascii(domain);
    char* output = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&output), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return base::fail("invalid international domain name: {}", idn2_strerror(rc));
    std::string out = base::to_lower_ascii(output);
    // The library allocated this buffer, so it has to be released with idn2_free, and only after
    // the copy into `out` has been made.
    idn2_free(output);
    return out;
}

// Brackets are recognised before percent-decoding, so "%5B::1%5D" is not read as IPv6; it decodes
// to a name with brackets, which the forbidden bytes refuse.
base::Result<std::string> parse_host(std::string_view text) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']')) return base::fail("invalid IPv6 address: missing \"]\"");
        auto address = net::parse_ip_address(text.substr(1, text.size() - 2));
        if (!address || !address->is_v6()) return base::fail("invalid IPv6 address");
        return serialise_ipv6(*address);
    }
    if (text.empty()) return base::fail("empty host");
    // Decoding comes before the byte check so that an escaped delimiter cannot slip into the host:
    // "a%2Fb" becomes "a/b" and is refused.
    auto ascii = ZG_TRY(domain_to_ascii(percent_decode(text)));
    if (ascii.empty()) return base::fail("empty host");
    for (char c : ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return base::fail("invalid domain character");
        }
    }
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// ---- paths -----------------------------------------------------------------------------------

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

// The escaped spellings count as dots too, in either letter case, so "%2E." climbs one level just
// like "..".
bool is_double_dot(std::string_view segment) {
    if (segment.size() < 2) return false;
    const std::string folded = base::to_lower_ascii(segment);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The path of a special URL: segments split at "/" and "\", dot segments applied, each segment
// percent-encoded; never empty.
std::string parse_special_path(std::string_view text) {
    std::vector<std::string> segments;
    if (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
    while (true) {
        const auto end = text.find_first_of("/\\");
        const std::string_view segment = text.substr(0, end);
        const bool last = end == std::string_view::npos;
        if (is_double_dot(segment)) {
            // Going above the root is ignored, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." becomes "/a/" rather than "/a".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            // Empty segments are kept, so "/a//b" retains both slashes.
            segments.push_back(percent_encode(segment, in_path_set));
        }
        if (last) break;
        text.remove_prefix(end + 1);
    }
    std::string out;
    for (const auto& segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? std::string("/") : out;
}

}  // namespace

// Leaves out the credentials. The port appears only when it differs from the scheme's default,
// because parse_special stores no other.
std::string Url::origin() const {
    if (!host) return {};
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::text() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            // The colon depends on the password text and not on password_given, so "user:@host" is
            // written back as "user@host".
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

namespace {

// Splits the fragment and then the query off `rest` into `url`; neither then holds the other's
// delimiter.
void split_query_and_fragment(Url& url, std::string_view& rest) {
    // The fragment has to go first, because a "?" after the "#" belongs to it: "p?a#b?c" gives
    // fragment "b?c", query "a" and leaves "p". A delimiter with nothing after it yields an empty
    // but present value, which text() writes back.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), [](unsigned char c) { return in_query_set(c, true); });
        rest = rest.substr(0, question);
    }
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// The scheme at the start of `text` in lower case, with `text` advanced past its ":"; nothing
// (and `text` untouched) when the text does not begin with a scheme.
std::optional<std::string> take_scheme(std::string_view& text) {
    if (text.empty() || !is_alpha(text.front())) return std::nullopt;
    std::size_t colon = 0;
    while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    // Text such as "localhost:8080" passes this test and yields the scheme "localhost"; parse then
    // returns it without a host.
    if (colon == text.size() || text[colon] != ':') return std::nullopt;
    std::string scheme;
    for (char c : text.substr(0, colon)) scheme += base::ascii_lower(c);
    text.remove_prefix(colon + 1);
    return scheme;
}

// Everything after "scheme:" of a special URL: slashes, credentials, host, port, path, query and
// fragment.
base::Result<Url> parse_special(Url url, const SpecialScheme& special, std::string_view rest) {
    split_query_and_fragment(url, rest);

    // This must be judged before the next line strips the slashes. Position 2 for the first other
    // character means exactly two slashes; "///host" gives 3, and a text of slashes alone finds
    // none.
    url.slashes_repaired = !rest.starts_with("//") || rest.find_first_not_of("/\\") != 2;
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    const auto authority_end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    // The last "@" ends the credentials and the first ":" within them starts the password.
    // "a@b:c:d@h" gives username "a%40b", password "c%3Ad" and host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto split = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, split), in_userinfo_set);
        if (split != std::string_view::npos) {
            url.password_given = true;
            url.password = percent_encode(userinfo.substr(split + 1), in_userinfo_set);
        }
        if (authority.empty()) return base::fail("missing host after credentials");
    }

    // The port begins at the first ":" outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    // The colons of an IPv6 address must not start the port: in "[::1]:8080" only the one after
    // "]" counts.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            break;
        }
    }
    if (host_text.empty()) return base::fail("empty host");
    url.host = ZG_TRY(parse_host(host_text));

    // An empty port, as in "host:", is treated as none given.
    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return base::fail("invalid port number");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit keeps the number from overflowing on long input, while
            // leading zeros remain allowed: "0080" is 80, which http then drops as its default.
            if (port > 65535) return base::fail("invalid port number");
        }
        if (port != special.default_port) url.port = static_cast<std::uint16_t>(port);
    }

    url.path = parse_special_path(path);
    return url;
}

}  // namespace

base::Result<Url> parse(std::string_view input) {
    const std::string text = preprocess(input);
    std::string_view rest = text;

    // Scheme: a letter, then letters, digits, "+", "-" and ".", then ":".
    auto scheme = take_scheme(rest);
    if (!scheme) return base::fail("relative URL without a base");
    Url url;
    url.scheme = std::move(*scheme);

    const SpecialScheme* special = special_scheme(url.scheme);
    // The remainder is stored unencoded and unsplit, including any "?" or "#", and host stays
    // absent, so such a Url cannot serve as a base.
    if (!special) {
        // Other schemes only need to be recognised, so that callers can refuse them by name.
        url.path = std::string(rest);
        return url;
    }
    return parse_special(std::move(url), *special, rest);
}

base::Result<Url> parse(std::string_view input, const Url& base) {
    const std::string text = preprocess(input);
    std::string_view rest = text;

    // The scheme is read from a copy, so `rest` still holds it when the text turns out to be an
    // absolute URL and is handed to the other overload.
    std::string_view probe = rest;
    if (auto scheme = take_scheme(probe)) {
        // The base's own special scheme followed by something other than "//" is still relative
        // to the base ("http:path", "http:/path"); any other scheme starts an absolute URL.
        if (*scheme != base.scheme || !special_scheme(*scheme)) return parse(rest);
        rest = probe;
    }

    const SpecialScheme* special = special_scheme(base.scheme);
    if (!special || !base.host) return base::fail("relative URL with a base that cannot take one");

    // "//host", "\\host", "/\host": only the scheme comes from the base.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        Url url;
        url.scheme = base.scheme;
        return parse_special(std::move(url), *special, rest);
    }

    Url url;
    url.scheme = base.scheme;
    url.username = base.username;
    url.password = base.password;
    url.password_given = base.password_given;
    url.host = base.host;
    url.port = base.port;

    // An empty reference repeats the base but drops its fragment.
    if (rest.empty()) {
        url.path = base.path;
        url.query = base.query;
        return url;
    }
    if (rest.front() == '#') {
        url.path = base.path;
        url.query = base.query;
        split_query_and_fragment(url, rest);
        return url;
    }
    if (rest.front() == '?') {
        url.path = base.path;
        split_query_and_fragment(url, rest);
        return url;
    }
    // `rest` cannot become empty here, since its first character is neither "#" nor "?", so the
    // front() below is valid.
    split_query_and_fragment(url, rest);
    if (is_slash(rest.front())) {
        url.path = parse_special_path(rest);
        return url;
    }
    // A relative path replaces the base path's last segment.
    std::string joined = base.path.substr(0, base.path.rfind('/') + 1);
    // Dot segments are resolved on the joined text: base "/a/b/c" with "../d" gives "/a/b/../d"
    // and then "/a/d". Escapes from the base path are not encoded again.
    joined += rest;
    url.path = parse_special_path(joined);
    return url;
}

// ---- application/x-www-form-urlencoded ----------------------------------------------------------

namespace {

// UTF-8 decoding with every ill-formed sequence replaced by U+FFFD (one per maximal subpart), as
// the Encoding Standard's decoder does.
std::string utf8_with_replacement(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += bytes[i++];
            continue;
        }
        const base::Utf8Sequence s = base::decode_utf8(bytes.substr(i));
        if (s.length != 0) {
            out.append(bytes.substr(i, s.length));
            i += s.length;
        } else {
            out += kReplacement;  // the byte that broke the sequence is read again
            // Steps over at least one byte, so the loop ends on any input. A truncated sequence
            // with a valid prefix of two bytes yields one replacement, not two.
            i += s.valid_prefix == 0 ? 1 : s.valid_prefix;
        }
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string plus_as_space(text);
    // Plus signs are replaced before percent-decoding so that an escaped one survives: "a+b%2Bc"
    // becomes "a b+c".
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return utf8_with_replacement(percent_decode(plus_as_space));
}

}  // namespace

// Splitting comes before decoding, so "%26" and "%3D" remain data inside a name or value. "a"
// gives an empty value, "=v" an empty name, and "a=b=c" the value "b=c".
FormPairs parse_form(std::string_view text) {
    FormPairs pairs;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view sequence = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (sequence.empty()) continue;
        const auto eq = sequence.find('=');
        const std::string_view name = sequence.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
        pairs.emplace_back(form_decode(name), form_decode(value));
    }
    return pairs;
}

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

std::string serialize_form(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Testing `out` is enough to spot the first pair, since even an empty name and value leave
        // "=" behind.
        if (!out.empty()) out += '&';
        append_form_encoded(out, name);
        out += '=';
        append_form_encoded(out, value);
    }
    return out;
}

// Replaces only the path; query and fragment stay as they were. A "?" or "#" in `path` is encoded
// as "%3F" or "%23", so it cannot start either of them. Spaces at the ends are encoded rather than
// trimmed as preprocess would do.
void set_path(Url& url, std::string_view path) {
    std::string text;
    text.reserve(path.size());
    for (char c : path) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    url.path = parse_special_path(text);
}

}  // namespace url
