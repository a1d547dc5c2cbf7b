/*
 * Keeps header fields as entries of 32-bit offsets into one character arena, in arrival order. New
 * fields go through make_entry, which makes room and copies the bytes in, then through push, which
 * also records the token in the presence bits. Replacing or removing a field leaves its old bytes
 * in the arena, counted in garbage_, until maybe_compact rebuilds it. Lookups by name ask the
 * presence bits first and then compare entries with matches. Growth and compaction move the bytes,
 * so offsets survive a change but earlier views may not.
 */
#include "http/headers.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/tokens.h"

namespace http {

void Headers::clear() noexcept {
    entries_.clear();
    arena_.clear();
    garbage_ = 0;
    present_ = {};
}

void Headers::reserve(std::size_t fields, std::size_t bytes) {
    entries_.reserve(fields);
    arena_.reserve(bytes);
}

std::uint32_t Headers::store(std::string_view bytes, bool lower) {
    // The caller made room: appending does not move the arena, so bytes taken from the arena
    // itself (a value of this map) stay readable while they are copied.
    const std::size_t off = arena_.size();
    if (!lower) {
        arena_.append(bytes.data(), bytes.size());
        return static_cast<std::uint32_t>(off);
    }
    // Written in place, without filling the room first.
    arena_.resize_and_overwrite(off + bytes.size(), [&](char* dst, std::size_t size) {
        // dst still begins with the off characters stored earlier, so writing starts behind them.
        for (std::size_t i = 0; i < bytes.size(); ++i) dst[off + i] = base::ascii_lower(bytes[i]);
        return size;
    });
    return static_cast<std::uint32_t>(off);
}

void Headers::make_room(std::string_view& a, std::string_view& b, std::size_t extra) {
    const std::size_t needed = arena_.size() + extra;
    if (needed <= arena_.capacity()) return;
    // Views into the arena (names or values copied from this map) are re-pointed after it grows.
    const char* base = arena_.data();
    const std::size_t size = arena_.size();
    auto offset_of = [&](std::string_view v) -> std::ptrdiff_t {
        // Empty views and views of other storage need no new address; -1 leaves them as they are.
        if (v.empty() || v.data() < base || v.data() >= base + size) return -1;
        return v.data() - base;
    };
    const std::ptrdiff_t oa = offset_of(a);
    const std::ptrdiff_t ob = offset_of(b);
    // At least doubling keeps a run of appends from reallocating each time: with capacity 512,
    // size 500 and 30 extra bytes, 530 are needed and 1024 are requested.
    arena_.reserve(std::max(needed, arena_.capacity() * 2));
    if (oa >= 0) a = std::string_view(arena_.data() + oa, a.size());
    if (ob >= 0) b = std::string_view(arena_.data() + ob, b.size());
}

Headers::Entry Headers::make_entry(Token token, std::string_view name, std::string_view value, bool sensitive) {
    // A well-known name takes no arena bytes, since name_at reads it from the token; its name_len
    // stays 0, so entry_bytes counts the value alone.
    make_room(name, value, (token == Token::none ? name.size() : 0) + value.size());
    Entry e;
    e.token = token;
    e.sensitive = sensitive;
    if (token == Token::none) {
        e.name_off = store(name, true);
        e.name_len = static_cast<std::uint32_t>(name.size());
    }
    e.value_off = store(value, false);
    e.value_len = static_cast<std::uint32_t>(value.size());
    return e;
}

namespace {
// Entries hold 32-bit offsets and lengths. append and set refuse whatever could take the arena
// past 2147483647 bytes, so the casts in store lose nothing for them.
constexpr std::size_t kMaxArena = std::numeric_limits<std::uint32_t>::max() / 2;
}

bool Headers::append(HeaderName name, std::string_view value, bool sensitive) {
    const std::string_view text = name.text();
    if (name.token() == Token::none && !is_valid_header_name(text)) return false;
    if (!is_valid_header_value(value)) return false;
    if (arena_.size() + text.size() + value.size() > kMaxArena) return false;
    push(make_entry(name.token(), text, value, sensitive));
    return true;
}

void Headers::append_unchecked(Token token, std::string_view name, std::string_view value, bool sensitive) {
    push(make_entry(token, name, value, sensitive));
}

bool Headers::set(HeaderName name, std::string_view value, bool sensitive) {
    const std::string_view text = name.text();
    if (name.token() == Token::none && !is_valid_header_name(text)) return false;
    if (!is_valid_header_value(value)) return false;
    if (arena_.size() + text.size() + value.size() > kMaxArena) return false;
    const std::size_t first = find(name);
    if (first == npos) {
        push(make_entry(name.token(), text, value, sensitive));
        return true;
    }
    // Store the new value before dropping the old ones: the value may be a view of one of them.
    Entry e = entries_[first];
    // The entry keeps its stored name, so only the old value's bytes become garbage.
    garbage_ += e.value_len;
    std::string_view unused;
    make_room(value, unused, value.size());
    e.value_off = store(value, false);
    e.value_len = static_cast<std::uint32_t>(value.size());
    e.sensitive = sensitive;
    entries_[first] = e;
    // Closes the gaps in place. Setting a in the list a, x, a, y starts with out at 1: x stays at
    // 1, the second a is skipped, y moves to 2, and the resize leaves three entries.
    std::size_t out = first + 1;
    for (std::size_t i = first + 1; i < entries_.size(); ++i) {
        if (matches(entries_[i], name)) {
            garbage_ += entry_bytes(entries_[i]);
            continue;
        }
        entries_[out++] = entries_[i];
    }
    // present_ needs no update, because the dropped entries carry the same token as the one that
    // stays.
    entries_.resize(out);
    maybe_compact();
    return true;
}

std::size_t Headers::remove(HeaderName name) {
    if (!present_.may_hold(name.token())) return 0;
    return remove_entries([&](std::size_t i) { return matches(entries_[i], name); });
}

void Headers::remove_at(std::size_t i) {
    // Counted before the erase, which moves the following entry into slot i.
    garbage_ += entry_bytes(entries_[i]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    maybe_compact();
}

void Headers::set_sensitive(std::size_t i, bool sensitive) { entries_[i].sensitive = sensitive; }

void Headers::maybe_compact() {
    // With no entries left no offset points into the arena, so it can be emptied without copying.
    if (entries_.empty()) {
        arena_.clear();
        garbage_ = 0;
        return;
    }
    // Rebuilds only when at least 4096 bytes are dead and they make up half the arena or more:
    // with 4096 dead, an arena of 8192 bytes is rebuilt and one of 8193 is not.
    if (garbage_ < 4096 || garbage_ * 2 < arena_.size()) return;
    Arena fresh;
    // The size less garbage_ is what the entries still use, so the appends below fit without
    // growing.
    fresh.reserve(arena_.size() - garbage_);
    for (Entry& e : entries_) {
        if (e.token == Token::none) {
            const auto off = static_cast<std::uint32_t>(fresh.size());
            fresh.append(arena_, e.name_off, e.name_len);
            e.name_off = off;
        }
        const auto off = static_cast<std::uint32_t>(fresh.size());
        fresh.append(arena_, e.value_off, e.value_len);
        e.value_off = off;
    }
    arena_.swap(fresh);
    garbage_ = 0;
}

bool Headers::matches(const Entry& e, const HeaderName& name) const noexcept {
    // A token on either side settles the match without reading text; names are compared only when
    // both lie outside the table.
    if (name.token() != Token::none) return e.token == name.token();
    if (e.token != Token::none) return false;
    return base::iequals_ascii(std::string_view(arena_.data() + e.name_off, e.name_len), name.text());
}

std::size_t Headers::find(HeaderName name, std::size_t from) const {
    if (!present_.may_hold(name.token())) return npos;
    for (std::size_t i = from; i < entries_.size(); ++i) {
        if (matches(entries_[i], name)) return i;
    }
    return npos;
}

std::optional<std::string_view> Headers::get(HeaderName name) const {
    const std::size_t i = find(name);
    if (i == npos) return std::nullopt;
    return value_at(i);
}

std::optional<std::string_view> Headers::single(HeaderName name) const {
    const std::size_t i = find(name);
    // The second search starts just past the first hit, so a repeated field yields nullopt even if
    // its values are equal.
    if (i == npos || find(name, i + 1) != npos) return std::nullopt;
    return value_at(i);
}

std::size_t Headers::count(HeaderName name) const {
    if (!present_.may_hold(name.token())) return 0;
    std::size_t n = 0;
    for (const Entry& e : entries_) n += matches(e, name) ? 1 : 0;
    return n;
}

std::vector<std::string_view> Headers::get_all(HeaderName name) const {
    std::vector<std::string_view> out;
    for_each_value(name, [&](std::string_view v) { out.push_back(v); });
    return out;
}

bool Headers::has_token(HeaderName name, std::string_view token) const {
    for (std::size_t i = find(name); i != npos; i = find(name, i + 1)) {
        const std::string_view v = value_at(i);
        if (!is_textual(v)) continue;
        if (base::any_piece(v, ',', [&](std::string_view piece) { return base::iequals_ascii(piece, token); }))
            return true;
    }
    return false;
}

bool Headers::any_flag(std::uint8_t flags) const noexcept {
    // A clear bit is final, but remove_at can leave flags of a removed field set, so a hit still
    // needs the scan.
    if ((present_.flags & flags) == 0) return false;
    for (const Entry& e : entries_) {
        if (token_flags(e.token) & flags) return true;
    }
    return false;
}

// Offsets and garbage_ play no part, so maps that reached the same fields through different
// changes compare equal.
bool operator==(const Headers& a, const Headers& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.entries_[i].token != b.entries_[i].token) return false;
        if (a.name_at(i) != b.name_at(i) || a.value_at(i) != b.value_at(i)) return false;
    }
    return true;
}

}  // namespace http
