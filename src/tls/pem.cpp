/*
 * Turns PEM text into labelled DER sections, one per call. next() scans line by line for a begin
 * line, walks on to the matching end line and hands everything between the two to decode_body().
 * The reader's position is the state it keeps between calls: success moves it past the end line,
 * while failure moves it to the end of the text, so that a later call yields nothing, just as
 * after the last section.
 */
#include "tls/pem.h"

#include <string_view>

#include "base/base64.h"

namespace tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line without its line ending (LF or CRLF) and without trailing blanks.
std::string_view trimmed_line(std::string_view line) {
    while (!line.empty() && is_blank(static_cast<std::uint8_t>(line.back()))) line.remove_suffix(1);
    return line;
}

// The label of a "-----<prefix>label-----" line, or nothing.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix) || !line.ends_with(kDashes)) return std::nullopt;
    // Keeps the subtraction below from wrapping should the prefix and the closing dashes overlap.
    // An empty label is accepted: "-----BEGIN -----" is 11 + 5 bytes and gives "".
    if (line.size() < prefix.size() + kDashes.size()) return std::nullopt;
    return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

// Base64 of the section body: blanks and line breaks are skipped; "=" padding only at the end.
base::Status decode_body(std::string_view body, base::SecretBuffer& out) {
    std::uint32_t accumulator = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (char ch : body) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (is_blank(c)) continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        const int value = base::base64_value(ch);
        if (value < 0 || padding != 0) return base::fail("invalid PEM base64 data");
        ++symbols;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // Fewer than 8 bits stay behind after each step. For "TQ==" the values 19 and 16 make 12
        // bits: the top 8 give 77 ("M") and the low 4 remain.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    // The bits left over must be zero, so "TR==" is refused: it also yields 77 but leaves a 1
    // behind.
    if (symbols % 4 != 0 || padding > 2 || accumulator != 0) return base::fail("invalid PEM base64 data");
    accumulator = 0;
    return {};
}

}  // namespace

base::Result<std::optional<PemSection>> PemReader::next() {
    const std::string_view text(reinterpret_cast<const char*>(text_.data()), text_.size());
    while (position_ < text.size()) {
        std::size_t line_end = text.find('\n', position_);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = trimmed_line(text.substr(position_, line_end - position_));
        position_ = line_end + 1;
        const auto label = boundary_label(line, kBegin);
        if (!label) continue;

        // position_ is one past the size when the begin line is the last one and has no newline;
        // the clamp keeps the body start within the text.
        const std::size_t body_start = std::min(position_, text.size());
        std::size_t cursor = body_start;
        while (true) {
            if (cursor >= text.size()) {
                position_ = text.size();
                return base::fail("PEM section {} has no end line", std::string(*label));
            }
            std::size_t end = text.find('\n', cursor);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view body_line = trimmed_line(text.substr(cursor, end - cursor));
            // The opening part alone decides here, so an end line with a damaged tail is reported
            // as an error and not decoded as Base64.
            if (body_line.starts_with(kEnd)) {
                const auto end_label = boundary_label(body_line, kEnd);
                if (!end_label || *end_label != *label) {
                    position_ = text.size();
                    return base::fail("PEM section {} ends with a different label", std::string(*label));
                }
                PemSection section{std::string(*label), {}};
                if (auto decoded = decode_body(text.substr(body_start, cursor - body_start), section.der); !decoded) {
                    position_ = text.size();
                    return std::unexpected(std::move(decoded.error()));
                }
                position_ = end + 1;
                return std::optional<PemSection>(std::move(section));
            }
            // A begin line inside a body, even one without its closing dashes, means the open
            // section was cut short. It does not start a new section.
            if (body_line.starts_with(kBegin)) {
                position_ = text.size();
                return base::fail("PEM section {} has no end line", std::string(*label));
            }
            cursor = end + 1;
        }
    }
    return std::optional<PemSection>();
}

}  // namespace tls
