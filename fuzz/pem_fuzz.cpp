// Fuzzes the PEM section reader of the certificate store. Any text must be read or refused
// without crashing, and every section it accepts must decode to exactly what a plain Base64
// decoder makes of the section's body with the blanks removed: the reader may be stricter than
// that decoder, never more lenient or different. After an error the reader yields nothing more.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tls/pem.h"

namespace fuzz {
namespace {

constexpr std::size_t kMaxSections = 64;

// The Base64 body of the section labelled `label` that starts after `begin`: the text up to the
// matching end line, blanks removed.
std::string reference_body(std::string_view text, std::size_t& begin, std::string_view label) {
    const std::string begin_line = "-----BEGIN " + std::string(label) + "-----";
    std::size_t cursor = begin;
    while (true) {
        if (cursor >= text.size()) std::abort();  // the reader found a section that is not there
        std::size_t line_end = text.find('\n', cursor);
        if (line_end == std::string_view::npos) line_end = text.size();
        std::string_view line = text.substr(cursor, line_end - cursor);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        cursor = line_end + 1;
        if (line == begin_line) break;
    }
    cursor = std::min(cursor, text.size());
    const std::string end_line = "-----END " + std::string(label) + "-----";
    const std::size_t end = text.find(end_line, cursor);
    if (end == std::string_view::npos) std::abort();
    begin = end + end_line.size();
    std::string body;
    for (char c : text.substr(cursor, end - cursor)) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
    }
    return body;
}

std::vector<std::uint8_t> reference_decode(const std::string& body) {
    std::vector<std::uint8_t> out(body.size() / 4 * 3 + 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    if (n < 0) std::abort();  // the reader accepted what no Base64 decoder reads
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock keeps the zero bytes that "=" padding stands for.
    for (std::size_t i = body.size(); i > 0 && body[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return out;
}

}  // namespace

int pem_one(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    tls::PemReader reader(std::span<const std::uint8_t>(bytes, size));
    std::size_t search_from = 0;
    for (std::size_t i = 0; i < kMaxSections; ++i) {
        auto section = reader.next();
        if (!section) {
            auto after = reader.next();
            if (!after || after->has_value()) std::abort();
            return 0;
        }
        if (!section->has_value()) return 0;
        const tls::PemSection& s = **section;
        if (s.der.size() > size) std::abort();
        const std::vector<std::uint8_t> expected = reference_decode(reference_body(text, search_from, s.label));
        if (expected.size() != s.der.size() || !std::equal(expected.begin(), expected.end(), s.der.data())) {
            std::abort();
        }
    }
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz::pem_one(data, size); }
#endif
