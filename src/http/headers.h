#pragma once
// An ordered, case-insensitive, multi-valued header map.
//
// Fields keep their arrival order; names are stored lower case. Well-known names carry their
// interned Token, so lookups by Token and flag tests never compare strings. All names and values
// live in one arena owned by the map: clearing keeps the capacity, so a map reused for the next
// request of a connection allocates nothing.
//
// Views returned by the map (names, values, fields) stay valid until the next change of the map.
//
// The map also remembers which tokens (and whether any name outside the table) it holds, so the
// many lookups of fields a message does not carry end without a scan.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/recycling.h"
#include "http/header_names.h"

namespace http {

class Headers {
public:
    struct Field {
        Token token = Token::none;
        std::string_view name;  // lower case
        std::string_view value;
        bool sensitive = false;  // never index (HPACK/QPACK), never log

        std::uint8_t flags() const noexcept { return token_flags(token); }
        bool is(Token t) const noexcept { return token == t; }
    };

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Field;

        const_iterator() = default;
        Field operator*() const { return (*owner_)[index_]; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            auto c = *this;
            ++index_;
            return c;
        }
        const_iterator& operator--() {
            --index_;
            return *this;
        }
        const_iterator& operator+=(difference_type d) {
            index_ += static_cast<std::size_t>(d);
            return *this;
        }
        friend const_iterator operator+(const_iterator it, difference_type d) { return it += d; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        std::size_t index() const { return index_; }

    private:
        friend class Headers;
        const_iterator(const Headers* owner, std::size_t index) : owner_(owner), index_(index) {}
        const Headers* owner_ = nullptr;
        std::size_t index_ = 0;
    };

    Headers() = default;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Removes every field; keeps the storage for reuse.
    void clear() noexcept;
    void reserve(std::size_t fields, std::size_t bytes);
    // Room for a typical head at once: storage of exactly this size is kept per thread when a
    // map lets go of it, so the maps made for every message mostly reuse it.
    static constexpr std::size_t kTypicalFields = 16;
    static constexpr std::size_t kTypicalBytes = 512;
    void reserve_typical() { reserve(kTypicalFields, kTypicalBytes); }

    Field operator[](std::size_t i) const;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

    // Adds a field at the end. Refused (false, nothing added) when the name is not a valid token
    // or the value holds CR, LF or NUL.
    bool append(HeaderName name, std::string_view value, bool sensitive = false);
    // Replaces every field of that name by one: the new value takes the place of the first
    // existing one (or goes to the end). Refused like append.
    bool set(HeaderName name, std::string_view value, bool sensitive = false);
    // For parsers that have validated the name and value already: no checks; the name is
    // lower-cased.
    void append_unchecked(Token token, std::string_view name, std::string_view value, bool sensitive = false);

    // Removes every field of that name; returns how many were removed.
    std::size_t remove(HeaderName name);
    // Removes the field at index i.
    void remove_at(std::size_t i);
    // Removes every field for which pred(Field) is true; returns how many. Views taken before the
    // call stay valid while pred runs (the storage is compacted after the last call).
    template <typename Pred>
    std::size_t remove_if(Pred pred) {
        return remove_entries([&](std::size_t i) { return pred((*this)[i]); });
    }
    void set_sensitive(std::size_t i, bool sensitive);

    // The first value of a name.
    std::optional<std::string_view> get(HeaderName name) const;
    // The value of a name that occurs exactly once; none when it is absent or repeated.
    std::optional<std::string_view> single(HeaderName name) const;
    bool contains(HeaderName name) const { return find(name) != npos; }
    std::size_t count(HeaderName name) const;
    // Index of the first field of that name at or after `from`, npos when there is none.
    std::size_t find(HeaderName name, std::size_t from = 0) const;
    // Every value of a name, in order.
    std::vector<std::string_view> get_all(HeaderName name) const;
    template <typename F>
    void for_each_value(HeaderName name, F&& f) const {
        for (std::size_t i = find(name); i != npos; i = find(name, i + 1)) f(value_at(i));
    }

    // True when some textual value of that name, split at ",", has an element that (trimmed)
    // equals token ignoring ASCII case. Used for Connection, Upgrade, TE, Expect.
    bool has_token(HeaderName name, std::string_view token) const;

    // Whether any field carries one of the HeaderFlag bits.
    bool any_flag(std::uint8_t flags) const noexcept;

    std::string_view name_at(std::size_t i) const;
    std::string_view value_at(std::size_t i) const;
    Token token_at(std::size_t i) const { return entries_[i].token; }

    // Same fields in the same order (names and values compared exactly; sensitivity ignored).
    friend bool operator==(const Headers& a, const Headers& b);

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    struct Entry {
        std::uint32_t name_off = 0;  // into arena_; unused for well-known names
        std::uint32_t name_len = 0;
        std::uint32_t value_off = 0;
        std::uint32_t value_len = 0;
        Token token = Token::none;
        bool sensitive = false;
    };

    // Which tokens the entries carry (Token::none for names outside the table) and the union of
    // their flags. Exact after every change but remove_at, which may leave a bit set: a set bit
    // means "scan", a clear bit "absent".
    struct Presence {
        static_assert(kTokenCount <= 128);
        std::uint64_t bits[2] = {0, 0};
        std::uint8_t flags = 0;

        void add(Token t) noexcept {
            const auto i = static_cast<std::size_t>(t);
            bits[i >> 6] |= std::uint64_t{1} << (i & 63);
            flags |= token_flags(t);
        }
        bool may_hold(Token t) const noexcept {
            const auto i = static_cast<std::size_t>(t);
            return (bits[i >> 6] >> (i & 63)) & 1;
        }
    };

    // Removes the entries at the indexes `drop` picks, keeping the order of the rest; `drop(i)`
    // sees entry i as it was (the entries before it may have moved).
    template <typename Drop>
    std::size_t remove_entries(Drop drop) {
        std::size_t out = 0;
        Presence kept;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (drop(i)) {
                garbage_ += entry_bytes(entries_[i]);
                continue;
            }
            kept.add(entries_[i].token);
            entries_[out++] = entries_[i];
        }
        const std::size_t removed = entries_.size() - out;
        entries_.resize(out);
        present_ = kept;
        maybe_compact();
        return removed;
    }
    void push(const Entry& e) {
        entries_.push_back(e);
        present_.add(e.token);
    }
    bool matches(const Entry& e, const HeaderName& name) const noexcept;
    Entry make_entry(Token token, std::string_view name, std::string_view value, bool sensitive);
    std::uint32_t store(std::string_view bytes, bool lower);
    // Grows the arena for `extra` more bytes, keeping views a and b (which may point into it) valid.
    void make_room(std::string_view& a, std::string_view& b, std::size_t extra);
    static std::size_t entry_bytes(const Entry& e) { return e.name_len + e.value_len; }
    void maybe_compact();

    using Arena = std::basic_string<char, std::char_traits<char>, base::Recycling<char, kTypicalBytes + 1>>;
    std::vector<Entry, base::Recycling<Entry, kTypicalFields>> entries_;
    Arena arena_;  // a string's storage holds its terminating NUL too
    std::size_t garbage_ = 0;  // arena bytes no entry refers to any more
    Presence present_;
};

// Read on every pass over a message's fields: kept here so they inline.
inline Headers::Field Headers::operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    return Field{e.token, name_at(i), value_at(i), e.sensitive};
}

inline std::string_view Headers::name_at(std::size_t i) const {
    const Entry& e = entries_[i];
    if (e.token != Token::none) return token_name(e.token);
    return {arena_.data() + e.name_off, e.name_len};
}

inline std::string_view Headers::value_at(std::size_t i) const {
    const Entry& e = entries_[i];
    return {arena_.data() + e.value_off, e.value_len};
}

}  // namespace http
