#include "http/header_names.h"

#include <array>
#include <cstring>

namespace http {

namespace {

constexpr const auto& kTokens = detail::kTokenTable;

// Open addressing over a power-of-two table, built at compile time; the hash folds case so a
// lookup never copies the name.
constexpr std::size_t kSlots = 512;

constexpr std::uint32_t hash_folded(std::string_view s) noexcept {
    std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(s.size());
    for (char c : s) {
        h ^= static_cast<unsigned char>(base::ascii_lower(c));
        h *= 16777619u;
    }
    return h;
}

constexpr std::array<std::uint16_t, kSlots> build_slots() {
    std::array<std::uint16_t, kSlots> slots{};
    for (std::size_t t = 1; t < kTokenCount; ++t) {
        std::size_t i = hash_folded(kTokens[t].name) & (kSlots - 1);
        while (slots[i] != 0) i = (i + 1) & (kSlots - 1);
        slots[i] = static_cast<std::uint16_t>(t);
    }
    return slots;
}

constexpr auto kSlotTable = build_slots();

constexpr std::array<bool, 256> build_tchar() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr auto kTchar = build_tchar();

}  // namespace

Token lookup_token(std::string_view name) noexcept {
    if (name.empty() || name.size() > 40) return Token::none;
    std::size_t i = hash_folded(name) & (kSlots - 1);
    for (;;) {
        const std::uint16_t t = kSlotTable[i];
        if (t == 0) return Token::none;
        if (base::iequals_ascii(kTokens[t].name, name)) return static_cast<Token>(t);
        i = (i + 1) & (kSlots - 1);
    }
}

bool is_tchar(char c) noexcept { return kTchar[static_cast<unsigned char>(c)]; }

bool is_valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
    for (char c : value) {
        // One comparison for the bytes that pass, nearly all of them.
        if (static_cast<unsigned char>(c) <= '\r' && (c == '\r' || c == '\n' || c == '\0')) return false;
    }
    return true;
}

bool is_textual(std::string_view value) noexcept {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

}  // namespace http
