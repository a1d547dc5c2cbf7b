/*
 * Converts between bytes and Base64 text through tables built at compile time. Encoding packs
 * three bytes into a 24-bit number and cuts it into four 6-bit digits; decoding reverses this and
 * refuses text that the encoder could not have produced. The size check for unpadded text applies
 * the same rule on unused bits without producing output, and it accepts either alphabet, while
 * encoding and decoding use the standard one.
 */
#include "base/base64.h"

#include <array>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet into a table indexed by byte value, with -1 for bytes outside it. The
// parameter has 65 characters because of the closing NUL, which the loop leaves out, so a NUL byte
// stays invalid.
constexpr std::array<std::int8_t, 256> make_values(const char (&alphabet)[65]) {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr auto kValues = make_values(kAlphabet);
constexpr auto kUrlValues = make_values(kUrlAlphabet);

// For example, "Man" is 0x4D616E, whose digits 19, 22, 5 and 46 give "TWFu".
std::string encode(const unsigned char* in, std::size_t size) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One byte left fills two digits, the second with four zero bits at its end: "M" gives "TQ==".
    if (size - i == 1) {
        const std::uint32_t n = std::uint32_t{in[i]} << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        // Two bytes left fill three digits, the last with two zero bits at its end: "Ma" gives
        // "TWE=".
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

int base64_value(char c, Base64Alphabet alphabet) noexcept {
    const auto& values = alphabet == Base64Alphabet::url ? kUrlValues : kValues;
    // Without the cast, a byte above 127 could be a negative index where `char` is signed.
    return values[static_cast<unsigned char>(c)];
}

std::optional<std::size_t> unpadded_base64_size(std::string_view text, Base64Alphabet alphabet) noexcept {
    const std::size_t rest = text.size() % 4;
    // A lone character carries 6 bits, too few for a byte.
    if (rest == 1) return std::nullopt;
    int last = 0;
    for (char c : text) {
        last = base64_value(c, alphabet);
        if (last < 0) return std::nullopt;
    }
    // `last` holds the value of the final character here. Two characters carry 12 bits for one
    // byte, leaving 4 unused; three carry 18 for two bytes, leaving 2.
    if (rest == 2 && (last & 0x0f) != 0) return std::nullopt;
    if (rest == 3 && (last & 0x03) != 0) return std::nullopt;
    // Seven characters give 7 / 4 * 3 + 2 = 5 bytes; empty text gives 0.
    return text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes.data(), bytes.size()); }

std::string base64_encode(std::string_view bytes) {
    return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid Base64");
    std::size_t padding = 0;
    // Non-empty text has at least 4 characters here, so looking at the second last is in range. An
    // "=" anywhere else meets -1 in the table and fails.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t v = 0;
            // Padding positions count as zero digits, so the byte shifts below are the same for a
            // short group.
            if (j < digits) {
                v = kValues[static_cast<unsigned char>(text[i + j])];
                if (v < 0) return fail("invalid Base64");
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>((n >> 16) & 0xff);
        if (digits == 2) {
            // Leftover bits must be zero, so one byte has one spelling: "TQ==" gives 0x4D0000 and
            // passes, "TR==" gives 0x4D1000 and fails.
            if ((n & 0xffff) != 0) return fail("invalid Base64");
            break;
        }
        out += static_cast<char>((n >> 8) & 0xff);
        if (digits == 3) {
            if ((n & 0xff) != 0) return fail("invalid Base64");
            break;
        }
        out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace base
