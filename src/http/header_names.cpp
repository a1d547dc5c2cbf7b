#include "http/header_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

namespace {

// Values are checked eight bytes at a time: a relayed request carries a dozen of them.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7full;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t load_word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The high bit of every byte of `w` that is zero, and of no other (no carry crosses a byte).
constexpr std::uint64_t zero_bytes(std::uint64_t w) noexcept { return ~(((w & kLows) + kLows) | w | kLows); }

// The high bit of every byte below 0x20 or from 0x7f up, and of no other.
constexpr std::uint64_t untextual_bytes(std::uint64_t w) noexcept {
    const std::uint64_t at_least_0x20 = ((w & kLows) + (0x80 - 0x20) * kOnes) & kHighs;
    return (w & kHighs) | (~at_least_0x20 & kHighs) | zero_bytes(w ^ (0x7f * kOnes));
}

bool textual_byte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
}

}  // namespace

bool is_valid_header_value(std::string_view value) noexcept {
    const char* p = value.data();
    std::size_t n = value.size();
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint64_t w = load_word(p);
        if (zero_bytes(w) | zero_bytes(w ^ ('\n' * kOnes)) | zero_bytes(w ^ ('\r' * kOnes))) return false;
    }
    for (; n != 0; ++p, --n) {
        if (*p == '\r' || *p == '\n' || *p == '\0') return false;
    }
    return true;
}

bool is_textual(std::string_view value) noexcept {
    const char* p = value.data();
    std::size_t n = value.size();
    for (; n >= 8; p += 8, n -= 8) {
        // A flagged word may hold only tabs among its controls: those pass, byte by byte.
        if (untextual_bytes(load_word(p)) != 0 && !std::all_of(p, p + 8, textual_byte)) return false;
    }
    return std::all_of(p, p + n, textual_byte);
}

}  // namespace http
