/*
 * Turns PEM text into the few leaf fields the inventory shows by walking the DER by hand. The
 * building block is der_tlv, which returns one element and advances a caller-held position; nested
 * structures are read by starting a new position at 0 inside an element's value. Elements are
 * views into the decoded leaf, so the buffer holding it has to outlive them. Structural damage
 * fails the whole call, while a name, issuer attribute or date that is well framed but unusable is
 * left out of the result.
 */
#include "tls/metadata.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/saturating.h"
#include "base/secret_buffer.h"
#include "base/utf8.h"
#include "base/utf8_decode.h"
#include "model/config/host_names.h"
#include "model/tls/file_names.h"
#include "tls/pair.h"
#include "tls/pem.h"

namespace tls {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kBoolean = 0x01;
constexpr std::uint8_t kOctetString = 0x04;
// 0xA0 and 0xA3 are the context-specific constructed tags [0] and [3]; 0x82 below is the primitive
// [2] that marks a DNS entry inside a SubjectAltName.
constexpr std::uint8_t kVersion = 0xA0;
constexpr std::uint8_t kExtensions = 0xA3;
constexpr std::uint8_t kDnsName = 0x82;
// Counts the parts accepted into the issuer line, so skipped attributes do not use it up.
constexpr std::size_t kMaxIssuerParts = 16;
// Measured in code points before encoding, so the UTF-8 text can be longer in bytes.
constexpr std::size_t kMaxValueCharacters = 256;

std::string_view as_text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// W1: the DER bytes of the first certificate block; the whole text must parse.
base::Result<base::SecretBuffer> leaf_der(Bytes pem) {
    PemReader reader(pem);
    std::optional<base::SecretBuffer> leaf;
    while (true) {
        auto section = ZG_TRY(reader.next());
        if (!section) break;
        // Keeps the first certificate but goes on reading, so that damage in a later block still
        // fails the call.
        if (section->label == kCertificateLabel && !leaf) leaf = std::move(section->der);
    }
    if (!leaf) return base::fail("certificate chain is empty");
    return std::move(*leaf);
}

// W2 to W4: the TBSCertificate and the position after the optional version.
base::Result<std::pair<Bytes, std::size_t>> tbs_certificate(Bytes leaf) {
    std::size_t position = 0;
    const DerElement certificate = ZG_TRY(der_tlv(leaf, position));
    // The outer SEQUENCE must fill the block exactly; trailing bytes are refused.
    if (certificate.tag != kSequence || position != leaf.size()) return base::fail("invalid X.509 certificate DER");
    position = 0;
    const DerElement tbs = ZG_TRY(der_tlv(certificate.value, position));
    if (tbs.tag != kSequence) return base::fail("invalid X.509 TBSCertificate");
    position = 0;
    // The version is left out of v1 certificates. Skipping it only when present makes the returned
    // position point at the serial number either way, which the fixed field counts in the callers
    // rely on.
    if (!tbs.value.empty() && tbs.value[0] == kVersion) ZG_TRY(der_tlv(tbs.value, position));
    return std::pair(tbs.value, position);
}

// Appends the usable DNS names to `names`, which may already hold some. Broken DER is an error; an
// entry of another kind, or one whose text cannot be used, is passed over.
base::Status subject_alt_names(Bytes value, std::vector<std::string>& names) {
    std::size_t position = 0;
    const DerElement sequence = ZG_TRY(der_tlv(value, position));
    if (sequence.tag != kSequence) return base::fail("invalid SubjectAltName extension");
    position = 0;
    while (position < sequence.value.size()) {
        const DerElement name = ZG_TRY(der_tlv(sequence.value, position));
        // der_tlv has already moved `position` past this entry, so continuing here still makes
        // progress.
        if (name.tag != kDnsName) continue;
        const std::string_view text = as_text(name.value);
        if (!base::valid_utf8(text)) continue;
        // A name the normaliser does not accept is dropped and does not fail the certificate.
        if (auto normalised = config::normalize_host_pattern(text)) names.push_back(std::move(*normalised));
    }
    return {};
}

// Takes the content of the [3] wrapper, which holds one SEQUENCE of extensions. Every extension is
// checked for its OID, optional flag and octet string, so a malformed one fails the call even when
// it is not the SubjectAltName.
base::Status extensions(Bytes value, std::vector<std::string>& names) {
    std::size_t position = 0;
    const DerElement sequence = ZG_TRY(der_tlv(value, position));
    if (sequence.tag != kSequence) return base::fail("invalid X.509 extensions");
    position = 0;
    while (position < sequence.value.size()) {
        const DerElement extension = ZG_TRY(der_tlv(sequence.value, position));
        if (extension.tag != kSequence) return base::fail("invalid X.509 extension");
        std::size_t inner = 0;
        const DerElement oid = ZG_TRY(der_tlv(extension.value, inner));
        if (oid.tag != kOid) return base::fail("invalid X.509 extension OID");
        // The critical flag defaults to false and DER omits defaults, so the octet string may
        // follow the OID directly.
        if (inner < extension.value.size() && extension.value[inner] == kBoolean) {
            ZG_TRY(der_tlv(extension.value, inner));
        }
        const DerElement octets = ZG_TRY(der_tlv(extension.value, inner));
        if (octets.tag != kOctetString) return base::fail("invalid X.509 extension value");
        // Content bytes of the OID only, because der_tlv has already stripped tag and length.
        static constexpr std::uint8_t kSubjectAltName[] = {0x55, 0x1D, 0x11};
        // The octet string's content is itself DER, hence the second walk from its own position 0.
        if (std::ranges::equal(oid.value, kSubjectAltName)) ZG_TRY_STATUS(subject_alt_names(octets.value, names));
    }
    return {};
}

// Unicode scalar values of valid UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    while (!text.empty()) {
        const base::Utf8Sequence s = base::decode_utf8(text);
        // A zero length would remove nothing from `text` and loop for ever, so it ends the walk.
        if (s.length == 0) break;
        out.push_back(s.code_point);
        text.remove_prefix(s.length);
    }
    return out;
}

// Decodes an attribute value into code points according to its string tag. Nothing is returned for
// an unlisted tag or badly encoded bytes, and the issuer walk then skips that attribute.
std::optional<std::vector<char32_t>> decode_value(std::uint8_t tag, Bytes value) {
    switch (tag) {
        case 0x0C:
        case 0x13:
        case 0x14:
        case 0x16: {
            // These four tags share one rule: the bytes count only if they are valid UTF-8,
            // whatever character set the tag itself implies.
            if (!base::valid_utf8(as_text(value))) return std::nullopt;
            return code_points(as_text(value));
        }
        // Read as big-endian 16-bit units, with surrogate pairs joined.
        case 0x1E: {
            if (value.size() % 2 != 0) return std::nullopt;
            std::vector<char32_t> out;
            for (std::size_t i = 0; i < value.size(); i += 2) {
                const char32_t unit = (char32_t(value[i]) << 8) | value[i + 1];
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (i + 3 >= value.size()) return std::nullopt;
                    const char32_t low = (char32_t(value[i + 2]) << 8) | value[i + 3];
                    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    out.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    // Steps over the low half; the loop's own increment covers the high one.
                    i += 2;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    // A low surrogate with no high one before it is not a character.
                    return std::nullopt;
                } else {
                    out.push_back(unit);
                }
            }
            return out;
        }
        default: return std::nullopt;
    }
}

// The code points with Unicode's White_Space property. When clean calls this, the control
// characters among them have already become plain spaces.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Makes a value fit for one display line. The order matters: the cut comes first, so leading
// blanks count towards the limit, and controls become spaces before trimming, so a trailing line
// break disappears too.
std::string clean(std::vector<char32_t> characters) {
    if (characters.size() > kMaxValueCharacters) characters.resize(kMaxValueCharacters);
    for (char32_t& c : characters) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
    }
    auto first = std::find_if_not(characters.begin(), characters.end(), is_white_space);
    // base() turns the reverse iterator into the position just after the last character to keep.
    auto last = std::find_if_not(characters.rbegin(), characters.rend(), is_white_space).base();
    std::string out;
    // For an all-blank value `first` is the end and `last` the beginning. The `<` then yields an
    // empty string, where `!=` would run past the end.
    for (auto it = first; it < last; ++it) base::append_utf8(out, *it);
    return out;
}

// Short label for the last byte of a three-byte attribute OID whose first two bytes the caller
// compares with 0x55 0x04. Null means the attribute is not shown.
const char* issuer_label(std::uint8_t x) {
    switch (x) {
        case 3: return "CN";
        case 6: return "C";
        case 7: return "L";
        case 8: return "ST";
        case 10: return "O";
        case 11: return "OU";
        default: return nullptr;
    }
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        // Subtracting a negative number can only overflow upwards and a positive one only
        // downwards, so the sign of `b` picks the limit.
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Tags are taken as one byte, and the returned value borrows from `data`. After a failure
// `position` may already stand past the tag or length bytes, so it should not be used to resume.
base::Result<DerElement> der_tlv(std::span<const std::uint8_t> data, std::size_t& position) {
    const std::size_t n = data.size();
    if (position >= n) return base::fail("truncated DER object");
    const std::uint8_t tag = data[position++];
    if (position >= n) return base::fail("truncated DER length");
    const std::uint8_t first = data[position++];
    std::uint64_t length = first;
    // Below 0x80 the byte is the length itself; otherwise its low seven bits say how many
    // big-endian length bytes follow. For 30 82 01 0A, k is 2 and the length 0x010A = 266, so the
    // value covers offsets 4 to 269.
    if (first >= 0x80) {
        const std::size_t k = first & 0x7F;
        // k of 0 is the indefinite form, which DER forbids. Four bytes at most keep the length
        // within 32 bits.
        if (k == 0 || k > 4) return base::fail("unsupported DER length");
        if (position + k > n) return base::fail("truncated DER length");
        length = 0;
        for (std::size_t i = 0; i < k; ++i) length = (length << 8) | data[position++];
    }
    const std::size_t start = position;
    std::size_t end = 0;
    // Guards the sum before it is compared with `n`, since a wrapped end could look in range.
    if (__builtin_add_overflow(start, length, &end)) return base::fail("DER length overflow");
    if (end > n) return base::fail("truncated DER value");
    position = end;
    return DerElement{tag, data.subspan(start, end - start)};
}

base::Result<std::vector<std::string>> certificate_dns_names(std::span<const std::uint8_t> pem) {
    // Held in a named local because `tbs` and everything read from it point into this buffer.
    const base::SecretBuffer leaf = ZG_TRY(leaf_der(pem));
    auto [tbs, position] = ZG_TRY(tbs_certificate(leaf.bytes()));
    // Passes serial number, signature algorithm, issuer, validity, subject and public key, in that
    // fixed order.
    for (int i = 0; i < 6; ++i) ZG_TRY(der_tlv(tbs, position));
    std::vector<std::string> names;
    while (position < tbs.size()) {
        const DerElement element = ZG_TRY(der_tlv(tbs, position));
        // Optional unique identifiers may stand before the extensions. A certificate without
        // extensions ends the loop normally and gives an empty list, not an error.
        if (element.tag != kExtensions) continue;
        ZG_TRY_STATUS(extensions(element.value, names));
        break;
    }
    // unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Walks the sets of a Name and the attributes in each, keeping certificate order. A DER error
// gives up the whole name, including parts already collected; an attribute of the wrong shape,
// unlisted or blank is merely skipped.
std::optional<std::string> certificate_issuer_name(std::span<const std::uint8_t> name_content) {
    std::vector<std::string> parts;
    std::size_t position = 0;
    while (position < name_content.size() && parts.size() < kMaxIssuerParts) {
        auto rdn = der_tlv(name_content, position);
        if (!rdn) return std::nullopt;
        if (rdn->tag != kSet) continue;
        std::size_t in_set = 0;
        // The limit is tested here as well, since one set can hold many attributes.
        while (in_set < rdn->value.size() && parts.size() < kMaxIssuerParts) {
            auto attribute = der_tlv(rdn->value, in_set);
            if (!attribute) return std::nullopt;
            if (attribute->tag != kSequence) continue;
            std::size_t inner = 0;
            auto oid = der_tlv(attribute->value, inner);
            if (!oid) return std::nullopt;
            // The second test skips an attribute that ends after its OID, which der_tlv would
            // otherwise report as truncated.
            if (oid->tag != kOid || inner >= attribute->value.size()) continue;
            auto value = der_tlv(attribute->value, inner);
            if (!value) return std::nullopt;
            auto decoded = decode_value(value->tag, value->value);
            if (!decoded) continue;
            std::string text = clean(std::move(*decoded));
            if (text.empty()) continue;
            if (oid->value.size() != 3 || oid->value[0] != 0x55 || oid->value[1] != 0x04) continue;
            const char* label = issuer_label(oid->value[2]);
            if (label == nullptr) continue;
            parts.push_back(fmt::format("{}={}", label, text));
        }
    }
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Exactly two ASCII digits, so '4' '2' gives 42; a sign, a space or another length gives nothing.
std::optional<std::uint32_t> x509_decimal(std::span<const std::uint8_t> two) {
    if (two.size() != 2 || !is_digit(two[0]) || !is_digit(two[1])) return std::nullopt;
    return static_cast<std::uint32_t>((two[0] - '0') * 10 + (two[1] - '0'));
}

std::optional<std::uint32_t> x509_days_in_month(std::int32_t year, std::uint32_t month) {
    // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Has to precede the table lookup, where month 0 would index far outside.
    if (month < 1 || month > 12) return std::nullopt;
    return month == 2 && leap ? 29u : kDays[month - 1];
}

// Days from 1970-01-01 in the Gregorian calendar, negative before it. Month and day are not
// checked here; x509_time does that first.
std::int64_t x509_days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    // Years are counted from March, so January and February belong to the previous year and the
    // leap day falls at its end.
    const std::int32_t y = month <= 2 ? year - 1 : year;
    const std::int32_t m = month <= 2 ? static_cast<std::int32_t>(month) + 9 : static_cast<std::int32_t>(month) - 3;
    // Division truncates towards zero; subtracting 399 first rounds negative years down, so -1
    // lands in era -1 and `yoe` stays within 0 to 399.
    const std::int32_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int32_t yoe = y - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 31 for April, 61
    // for May.
    const std::int32_t doy = (153 * m + 2) / 5 + static_cast<std::int32_t>(day) - 1;
    const std::int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 1970-01-01, era is 4 and doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

std::optional<X509Time> x509_time(std::uint8_t tag, std::span<const std::uint8_t> value) {
    std::size_t year_digits = 0;
    if (tag == 0x17) {
        year_digits = 2;
    } else if (tag == 0x18) {
        year_digits = 4;
    } else {
        return std::nullopt;
    }
    // Month, day, hour, minute and second take two digits each, giving 12 or 14 digits with the
    // year.
    const std::size_t digits = year_digits + 10;
    // Demands one byte beyond the digits, so value[p] below exists even without a fraction.
    if (value.size() < digits + 1) return std::nullopt;
    for (std::size_t i = 0; i < digits; ++i) {
        if (!is_digit(value[i])) return std::nullopt;
    }
    // Dereferences without a test because the loop above has proved these positions to be digits.
    auto two = [&](std::size_t at) { return *x509_decimal(value.subspan(at, 2)); };
    std::int32_t year = 0;
    if (year_digits == 2) {
        // Two-digit years pivot at 50: 49 is 2049 and 50 is 1950.
        const std::uint32_t yy = two(0);
        year = static_cast<std::int32_t>(yy < 50 ? 2000 + yy : 1900 + yy);
    } else {
        year = static_cast<std::int32_t>(two(0) * 100 + two(2));
    }
    const std::uint32_t month = two(year_digits);
    const std::uint32_t day = two(year_digits + 2);
    const std::uint32_t hour = two(year_digits + 4);
    const std::uint32_t minute = two(year_digits + 6);
    const std::uint32_t second = two(year_digits + 8);
    const auto month_days = x509_days_in_month(year, month);
    // Second 60 is let through for leap seconds. The month test comes first because `month_days`
    // is empty for a bad month.
    if (!month_days || day < 1 || day > *month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::size_t p = digits;
    const std::size_t n = value.size();
    // A fraction is passed over and reaches neither the text nor the seconds. Ending right after
    // it means the zone is absent, which is refused.
    while (p < n && (value[p] == '.' || value[p] == ',')) {
        ++p;
        while (p < n && is_digit(value[p])) ++p;
        if (p == n) return std::nullopt;
    }
    std::string zone;
    std::int64_t offset = 0;
    if (value[p] == 'Z' && p + 1 == n) {
        zone = "Z";
    } else if ((value[p] == '+' || value[p] == '-') && n - (p + 1) == 4) {
        const auto hh = x509_decimal(value.subspan(p + 1, 2));
        const auto mm = x509_decimal(value.subspan(p + 3, 2));
        if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
        zone = fmt::format("{}{:02}:{:02}", static_cast<char>(value[p]), *hh, *mm);
        offset = static_cast<std::int64_t>(*hh) * 3600 + *mm * 60;
        // Local time ahead of UTC lies earlier on the UTC scale: 12:00+0200 is 10:00 UTC, so the
        // offset is -7200.
        if (value[p] == '+') offset = -offset;
    } else {
        return std::nullopt;
    }
    X509Time out;
    out.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year, month, day, hour, minute, second, zone);
    // The text keeps the certificate's local time and zone, while this is UTC. A second of 60
    // counts as 59, so it shares its Unix time with the second before.
    out.unix_seconds = x509_days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                       std::min<std::uint32_t>(second, 59) + offset;
    return out;
}

std::int64_t system_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::pair<std::optional<std::int64_t>, std::string> expiry(std::optional<std::int64_t> not_after_unix,
                                                           std::int64_t now) {
    if (!not_after_unix) return {std::nullopt, "unknown"};
    // Saturates, so an extreme date or clock value cannot wrap round and change the sign.
    const std::int64_t remaining = saturating_sub(*not_after_unix, now);
    if (remaining < 0) {
        // Rounds away from zero: one second past the end already gives -1 and 86401 seconds give
        // -2, so "expired" never comes with 0 days.
        const std::int64_t days = base::saturating_add(saturating_sub(0, remaining), 86399) / 86400;
        return {-days, "expired"};
    }
    // Rounds up: one second left is 1 day, and exactly 0 is 0 days with "warning". 2592000 seconds
    // are 30 days and still "warning"; one more second makes 31 and "ok".
    const std::int64_t days = base::saturating_add(remaining, 86399) / 86400;
    return {days, days <= 30 ? "warning" : "ok"};
}

base::Result<CertificateMetadata> certificate_metadata(const std::filesystem::path& directory,
                                                       std::string_view file_name, std::int64_t now) {
    ZG_TRY_STATUS(check_file_name(file_name));
    const base::SecretBuffer pem = ZG_TRY(read_pem(directory / file_name, false));
    CertificateMetadata out;
    out.dns_names = ZG_TRY(certificate_dns_names(pem.bytes()));
    // Decoded again because certificate_dns_names keeps its own leaf; the views below need this
    // one alive.
    const base::SecretBuffer leaf = ZG_TRY(leaf_der(pem.bytes()));
    auto [tbs, position] = ZG_TRY(tbs_certificate(leaf.bytes()));
    // Skips serial number and signature algorithm to reach the issuer.
    for (int i = 0; i < 2; ++i) ZG_TRY(der_tlv(tbs, position));
    const DerElement issuer = ZG_TRY(der_tlv(tbs, position));
    if (issuer.tag != kSequence) return base::fail("invalid X.509 issuer");
    const DerElement validity = ZG_TRY(der_tlv(tbs, position));
    if (validity.tag != kSequence) return base::fail("invalid X.509 validity");
    std::size_t in_validity = 0;
    const DerElement not_before = ZG_TRY(der_tlv(validity.value, in_validity));
    const DerElement not_after = ZG_TRY(der_tlv(validity.value, in_validity));
    // An unreadable date leaves its two fields empty and does not fail the call; for notAfter the
    // status then becomes "unknown".
    if (auto time = x509_time(not_before.tag, not_before.value)) {
        out.not_before = time->text;
        out.not_before_unix = time->unix_seconds;
    }
    if (auto time = x509_time(not_after.tag, not_after.value)) {
        out.not_after = time->text;
        out.not_after_unix = time->unix_seconds;
    }
    std::tie(out.days_remaining, out.expiry_status) = expiry(out.not_after_unix, now < 0 ? 0 : now);
    out.certificate_issuer = certificate_issuer_name(issuer.value);
    return out;
}

}  // namespace tls
