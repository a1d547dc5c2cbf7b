#pragma once
// The reader of JSON text, with or without path tracking.
//
// Error points: a syntax error is reported where the lexer met it. A data error about a scalar
// (wrong type, out of range, unknown variant, a failed custom parse) is reported just after
// that scalar. A data error about a record (unknown, repeated or missing key, short array) or
// raised by a record's after-read step carries no point of its own: the innermost enclosing
// array or object that is being read gives it one once it has looked past its blanks and, if
// present, its closing bracket. The path is the one in force where the error was raised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/lexer.h"
#include "json/schema.h"

namespace json {

class TextReader final : public Reader {
public:
    TextReader(std::string_view json, Input input, bool track_path) : lexer_(json, input), track_(track_path) {}

    Kind peek() override;
    bool null(bool& was_null) override;
    bool boolean(bool& out) override;
    bool string(std::string_view& out, std::string_view expected) override;
    bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) override;
    bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) override;
    bool floating(double& out, std::string_view expected) override;
    bool record(const RecordInfo& info, void* object) override;
    bool enumeration(std::span<const std::string_view> names, std::size_t& index) override;
    bool sequence(ElementSink& sink, std::string_view expected) override;
    bool map(EntrySink& sink, const MapKeyInfo& key) override;
    bool any(boost::json::value& out) override;
    bool skip() override;
    bool fail(std::string message) override;

    // After the outermost value: only blanks may follow.
    bool finish();
    ReadError error() const;

private:
    struct Segment {
        PathSegment::Kind kind = PathSegment::Kind::unnamed;
        std::size_t index = 0;
        std::string_view view;  // into the input
        std::string owned;      // a key decoded into the lexer's scratch
        bool uses_owned = false;
    };

    bool data_error(std::string message, bool positioned);
    bool invalid_type_here(std::string_view expected);
    bool number(Number& out, std::string_view expected);
    bool colon();
    enum class Step { item, end, failed };
    // Between the items of an array (`close` is ']') or an object ('}'): skips blanks and the
    // "," due before every item but the first; an object's item must begin with a key, whose
    // opening quote is consumed. `end` at the closing byte (not consumed); `failed` once the
    // lexer holds a syntax error.
    Step next_item(char close, bool& first);
    bool object_members(const RecordInfo& info, void* object);
    bool array_members(const RecordInfo& info, void* object);
    bool elements(ElementSink& sink);
    bool entries(EntrySink& sink, const MapKeyInfo& key);
    bool numeric_key(const MapKeyInfo& key, std::uint64_t& out);
    bool close_array();
    bool after_object_fault();
    bool after_array_fault();
    bool after_read(const RecordInfo& info, void* object);
    bool any_value(boost::json::value& out);

    void push_unnamed();
    void push_element(std::size_t index);
    void name_top(std::string_view key, PathSegment::Kind kind = PathSegment::Kind::member);
    void pop() { path_.pop_back(); }
    // Whether `text` lies in the input (else in the lexer's scratch buffer or elsewhere).
    bool in_input(std::string_view text) const;

    Lexer lexer_;
    bool track_;
    std::vector<Segment> path_;
    // A data error (syntax errors live in the lexer).
    bool failed_ = false;
    std::string message_;
    std::optional<std::size_t> at_;
    bool in_after_read_ = false;
    std::string key_copy_;
};

}  // namespace json
