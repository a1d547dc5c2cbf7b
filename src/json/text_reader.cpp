/*
 * Turns JSON text into typed values on request: the caller says what it wants next, and the reader
 * pulls bytes from lexer_, fills the output and returns true, or returns false with one error kept
 * for error(). Syntax errors stay in the lexer and data errors in failed_, message_ and at_.
 * Composite reads recurse through field readers and sinks, which call back into this reader. With
 * track_ set, path_ grows and shrinks along with that recursion, and a failure leaves its segments
 * in place so that error() can report them. finish() then checks what follows the outermost value.
 */
#include "json/text_reader.h"

#include <functional>

#include <boost/json/value.hpp>

#include "json/messages.h"
#include "json/record_names.h"

namespace json {

namespace {

// Takes an int because the lexer hands out the next byte or, at the end of input, a negative
// value, which counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string found_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer: return found::unsigned_integer(n.u);
        case Number::Kind::signed_integer: return found::signed_integer(n.i);
        case Number::Kind::floating: break;
    }
    return found::floating(n.f);
}

// Bit i lives in word i / 64 at position i % 64: index 70 is bit 6 of word 1. The index is not
// checked against the size of the array.
bool bit(const std::uint64_t* bits, std::size_t i) { return (bits[i / 64] >> (i % 64)) & 1u; }
void set_bit(std::uint64_t* bits, std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); }

}  // namespace

// --- errors -----------------------------------------------------------------------------------

bool TextReader::data_error(std::string message, bool positioned) {
    // The first error wins: once a data error is held or the lexer has a fault, later calls change
    // nothing. The result is false on both paths, so a caller can return the call directly.
    if (failed_ || lexer_.fault()) return false;
    failed_ = true;
    message_ = std::move(message);
    // Without a position at_ stays empty, which tells after_object_fault and after_array_fault to
    // fill it in while the calls unwind.
    if (positioned) at_ = lexer_.index();
    return false;
}

// An error raised while an after_read hook runs concerns a whole record, so it gets no position
// here and waits for the enclosing container to set one.
bool TextReader::fail(std::string message) { return data_error(std::move(message), !in_after_read_); }

// The value met where `expected` was wanted, consumed and described (a bracket is not consumed).
bool TextReader::invalid_type_here(std::string_view expected) {
    // Callers have skipped the blanks and ruled out the end of input, so this is the first byte of
    // the value. A scalar is read to its end before the type error is raised, so broken text such
    // as nux is a syntax error and not a wrong type.
    const int c = lexer_.peek();
    switch (c) {
        case 'n':
            lexer_.eat();
            if (!lexer_.ident("ull")) return false;
            return data_error(invalid_type(found::null, expected), true);
        case 't':
            lexer_.eat();
            if (!lexer_.ident("rue")) return false;
            return data_error(invalid_type(found::boolean(true), expected), true);
        case 'f':
            lexer_.eat();
            if (!lexer_.ident("alse")) return false;
            return data_error(invalid_type(found::boolean(false), expected), true);
        case '"': {
            lexer_.eat();
            std::string_view text;
            if (!lexer_.string(text)) return false;
            return data_error(invalid_type(found::string(text), expected), true);
        }
        case '[': return data_error(invalid_type(found::sequence, expected), true);
        case '{': return data_error(invalid_type(found::map, expected), true);
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        Number n;
        if (c == '-') lexer_.eat();
        if (!lexer_.number(c != '-', n)) return false;
        return data_error(invalid_type(found_number(n), expected), true);
    }
    // No JSON value starts with this byte, so the text itself is at fault and `expected` plays no
    // part.
    return lexer_.fail_after_next(Syntax::expected_value);
}

bool TextReader::finish() {
    // skip_blanks returns the next byte without consuming it, or a negative value at the end. For
    // the text `1 2` it finds the 2 here and fails.
    if (lexer_.skip_blanks() >= 0) return lexer_.fail_after_next(Syntax::trailing_characters);
    return true;
}

ReadError TextReader::error() const {
    ReadError out;
    // A lexer fault takes precedence; message_ is used when the lexer holds none.
    if (const auto& fault = lexer_.fault()) {
        out.message = std::string(message(fault->code));
        out.position = lexer_.position_of(fault->at);
        out.kind = ReadError::Kind::syntax;
    } else {
        out.message = message_;
        // at_ can still be empty when the after_read hook of the outermost record failed, as no
        // container encloses that record. The position is then left unset.
        if (at_) out.position = lexer_.position_of(*at_);
    }
    if (track_) {
        std::vector<PathSegment> path;
        path.reserve(path_.size());
        // The segments still on the stack are the ones that were open at the failure. Keys are
        // copied into strings, so the result does not depend on the input or on this reader
        // staying alive.
        for (const Segment& s : path_) {
            PathSegment segment;
            segment.kind = s.kind;
            segment.index = s.index;
            if (s.kind == PathSegment::Kind::member || s.kind == PathSegment::Kind::variant) {
                segment.key = s.uses_owned ? s.owned : std::string(s.view);
            }
            path.push_back(std::move(segment));
        }
        out.path = std::move(path);
    }
    return out;
}

// --- path -------------------------------------------------------------------------------------

bool TextReader::in_input(std::string_view text) const {
    const std::string_view input = lexer_.data();
    // Comparing unrelated pointers with < gives an unspecified result, while std::less guarantees
    // a total order. That matters here because text may come from a different buffer.
    const std::less<const char*> before;
    return !before(text.data(), input.data()) && !before(input.data() + input.size(), text.data() + text.size());
}

// The segment stays unnamed until name_top gives it a key, so a fault met before the key is read
// ends the path with an unnamed step.
void TextReader::push_unnamed() { path_.emplace_back(); }

void TextReader::push_element(std::size_t index) {
    Segment& s = path_.emplace_back();
    s.kind = PathSegment::Kind::element;
    s.index = index;
}

void TextReader::name_top(std::string_view key, PathSegment::Kind kind) {
    // A key that lies in the input is kept as a view. Other text, such as a key decoded into the
    // lexer's scratch or a temporary from std::to_string, is copied, because its bytes may be gone
    // by the time error() reads them.
    Segment& s = path_.back();
    s.kind = kind;
    if (in_input(key)) {
        s.view = key;
        s.uses_owned = false;
    } else {
        s.owned.assign(key);
        s.uses_owned = true;
    }
}

// --- scalars ----------------------------------------------------------------------------------

Kind TextReader::peek() {
    // Blanks are consumed but the value is not, so the read that follows starts at the same byte.
    // That byte alone decides the kind: trux still gives Kind::boolean, and the error comes from
    // the later read.
    const int c = lexer_.skip_blanks();
    switch (c) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        default: break;
    }
    if (c == '-' || is_digit(c)) return Kind::number;
    return Kind::invalid;
}

bool TextReader::null(bool& was_null) {
    was_null = false;
    // Something other than null is a success with was_null false and the value left unread, so the
    // caller can go on to read it with another method.
    if (lexer_.skip_blanks() != 'n') return true;
    lexer_.eat();
    if (!lexer_.ident("ull")) return false;
    was_null = true;
    return true;
}

bool TextReader::boolean(bool& out) {
    const int c = lexer_.skip_blanks();
    // The end of input is handled before invalid_type_here, which would report it as an expected
    // value instead of an unexpected end.
    if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
    if (c == 't') {
        lexer_.eat();
        if (!lexer_.ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        lexer_.eat();
        if (!lexer_.ident("alse")) return false;
        out = false;
        return true;
    }
    return invalid_type_here("a boolean");
}

bool TextReader::string(std::string_view& out, std::string_view expected) {
    const int c = lexer_.skip_blanks();
    if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
    if (c != '"') return invalid_type_here(expected);
    lexer_.eat();
    return lexer_.string(out);
}

bool TextReader::number(Number& out, std::string_view expected) {
    const int c = lexer_.skip_blanks();
    if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
    if (c == '-') {
        // The minus sign is consumed here and passed on as false; a leading digit is left for the
        // lexer to read.
        lexer_.eat();
        return lexer_.number(false, out);
    }
    if (is_digit(c)) return lexer_.number(true, out);
    return invalid_type_here(expected);
}

bool TextReader::unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    Number n;
    if (!number(n, expected)) return false;
    // A number of integer kind that does not fit is an invalid value, while a floating one is an
    // invalid type. With max 255, 300 is an invalid value. The signed_integer kind is refused
    // without a look at its value.
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.u > max) return data_error(invalid_value(found::unsigned_integer(n.u), expected), true);
            out = n.u;
            return true;
        case Number::Kind::signed_integer: return data_error(invalid_value(found::signed_integer(n.i), expected), true);
        case Number::Kind::floating: break;
    }
    return data_error(invalid_type(found::floating(n.f), expected), true);
}

bool TextReader::signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
    Number n;
    if (!number(n, expected)) return false;
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            // Comparing as unsigned refuses values beyond the int64_t range before the cast below:
            // with max 127, 200 stops here. This relies on max not being negative, and since min
            // is not tested in this branch, on min not being above zero.
            if (n.u > static_cast<std::uint64_t>(max)) {
                return data_error(invalid_value(found::unsigned_integer(n.u), expected), true);
            }
            out = static_cast<std::int64_t>(n.u);
            return true;
        case Number::Kind::signed_integer:
            if (n.i < min || n.i > max) return data_error(invalid_value(found::signed_integer(n.i), expected), true);
            out = n.i;
            return true;
        case Number::Kind::floating: break;
    }
    return data_error(invalid_type(found::floating(n.f), expected), true);
}

bool TextReader::floating(double& out, std::string_view expected) {
    Number n;
    if (!number(n, expected)) return false;
    switch (n.kind) {
        // Integers are accepted too, but a double holds 53 significant bits, so larger ones may be
        // rounded: 9007199254740993 becomes 9007199254740992.
        case Number::Kind::unsigned_integer: out = static_cast<double>(n.u); return true;
        case Number::Kind::signed_integer: out = static_cast<double>(n.i); return true;
        case Number::Kind::floating: out = n.f; return true;
    }
    return true;
}

// --- records ----------------------------------------------------------------------------------

bool TextReader::colon() {
    const int c = lexer_.skip_blanks();
    if (c == ':') {
        lexer_.eat();
        return true;
    }
    return lexer_.fail_after_next(c < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_colon);
}

bool TextReader::after_object_fault() {
    // Runs while a failed object read unwinds. The innermost container sets at_, and outer ones
    // then find it set and leave it alone. For a missing key the closing brace is still unread, so
    // the position falls just after it.
    if (failed_ && !at_) {
        if (lexer_.skip_blanks() == '}') lexer_.eat();
        at_ = lexer_.index();
    }
    return false;
}

bool TextReader::after_array_fault() {
    // Works like after_object_fault, but also steps over a comma and the blanks behind it. If a
    // record's after_read hook fails in the first element of `[{}, 5]`, the position is that of
    // the 5.
    if (failed_ && !at_) {
        const int c = lexer_.skip_blanks();
        if (c == ']') {
            lexer_.eat();
        } else if (c == ',') {
            lexer_.eat();
            lexer_.skip_blanks();
        }
        at_ = lexer_.index();
    }
    return false;
}

bool TextReader::close_array() {
    const int c = lexer_.skip_blanks();
    if (c == ']') {
        lexer_.eat();
        return true;
    }
    // Both outcomes are errors; the look past the comma just picks the message. For a record of
    // two fields, `[1,2,]` has a trailing comma and `[1,2,3]` has trailing characters.
    if (c == ',') {
        lexer_.eat();
        const bool bracket = lexer_.skip_blanks() == ']';
        return lexer_.fail_after_next(bracket ? Syntax::trailing_comma : Syntax::trailing_characters);
    }
    return lexer_.fail_after_next(c < 0 ? Syntax::eof_while_parsing_list : Syntax::trailing_characters);
}

bool TextReader::after_read(const RecordInfo& info, void* object) {
    // Callers get here after the closing bracket is consumed and the defaults of absent fields are
    // applied, so the hook works on a completed object.
    if (!info.after_read) return true;
    in_after_read_ = true;
    const bool ok = info.after_read(*this, object);
    in_after_read_ = false;
    return ok;
}

bool TextReader::record(const RecordInfo& info, void* object) {
    const int c = lexer_.skip_blanks();
    if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
    // A record may be an object with named members or an array with the values in the order of
    // info.fields: for fields x and y, `{"x":1,"y":2}` and `[1,2]` supply the same values. enter
    // is paired with leave on success; after a failure reading stops and it is not undone.
    if (c == '{') {
        if (!lexer_.enter()) return false;
        lexer_.eat();
        info.reset(object);
        if (!object_members(info, object)) return after_object_fault();
        lexer_.leave();
        lexer_.eat();  // the closing brace, seen by object_members
        return after_read(info, object);
    }
    if (c == '[') {
        if (!lexer_.enter()) return false;
        lexer_.eat();
        info.reset(object);
        if (!array_members(info, object)) return after_array_fault();
        lexer_.leave();
        // array_members may stop after the last field without having looked for the bracket, so
        // close_array has to find it and reject surplus elements.
        if (!close_array()) return false;
        return after_read(info, object);
    }
    return invalid_type_here(record_expected(info));
}

TextReader::Step TextReader::next_item(char close, bool& first) {
    const bool object = close == '}';
    const auto fault = [this](Syntax code) {
        lexer_.fail_after_next(code);
        return Step::failed;
    };
    int c = lexer_.skip_blanks();
    if (c == close) return Step::end;
    // For `[1,2]` the first call sees 1 and clears `first`, the second consumes the comma and
    // stops at 2, and the third finds the bracket and returns end. A comma before the first item
    // is not consumed here: an object then fails on the missing key, and in an array the element's
    // own read meets it.
    if (c == ',' && !first) {
        lexer_.eat();
        c = lexer_.skip_blanks();
        if (c == close) return fault(Syntax::trailing_comma);
    } else if (c >= 0) {
        if (!first) return fault(object ? Syntax::expected_object_comma_or_end : Syntax::expected_list_comma_or_end);
        first = false;
    } else {
        return fault(object ? Syntax::eof_while_parsing_object : Syntax::eof_while_parsing_list);
    }
    // Just the path through a comma can arrive here at the end of input, so what is missing is the
    // next item.
    if (c < 0) return fault(Syntax::eof_while_parsing_value);
    if (object) {
        if (c != '"') return fault(Syntax::key_must_be_a_string);
        lexer_.eat();
    }
    return Step::item;
}

bool TextReader::object_members(const RecordInfo& info, void* object) {
    // One bit per field, with the word count rounded up: 65 fields would need (65 + 63) / 64 = 2
    // words. An index from find_field has to stay below kMaxRecordFields.
    std::uint64_t seen[(kMaxRecordFields + 63) / 64] = {};
    bool first = true;
    for (;;) {
        // Pushed before next_item, so that a syntax error between members is reported one level
        // below the record. Paths that continue or succeed must pop it again.
        if (track_) push_unnamed();
        const Step step = next_item('}', first);
        if (step == Step::failed) return false;
        if (step == Step::end) {
            if (track_) pop();
            break;
        }
        std::string_view key;
        if (!lexer_.string(key)) return false;
        if (track_) name_top(key);
        const std::size_t index = find_field(info, key);
        if (index == kNoField) {
            // The key's segment is left on the path, so the error points at the unknown key
            // itself. A duplicate is popped first, so its path ends at the record.
            if (!info.skip_unknown) return data_error(unknown_field(key, field_names(info)), false);
            if (!colon() || !lexer_.skip_value()) return false;
            if (track_) pop();
            continue;
        }
        // Checked before the value is read: in `{"a":1,"a":2}` the second key fails and the 2 is
        // not stored.
        if (bit(seen, index)) {
            if (track_) pop();
            return data_error(duplicate_field(info.fields[index].key), false);
        }
        // Reading the value may overwrite the lexer's scratch, where key may lie, so the code goes
        // on with index alone.
        if (!colon()) return false;
        if (!info.fields[index].read(*this, object)) return false;
        if (track_) pop();
        set_bit(seen, index);
    }
    // Required fields are checked in a pass of their own, so no default is filled in for a record
    // that turns out to be incomplete.
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        if (!bit(seen, i) && info.fields[i].required) return data_error(missing_field(info.fields[i].key), false);
    }
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        if (!bit(seen, i) && info.fields[i].absent) info.fields[i].absent(object);
    }
    return true;
}

bool TextReader::array_members(const RecordInfo& info, void* object) {
    bool first = true;
    bool ended = false;
    std::size_t present = 0;
    // The loop goes on after the array has ended, without touching the lexer, to find out whether
    // a later field is required. If fields remain optional to the end, a short array is accepted.
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        if (track_) push_element(i);
        if (!ended) {
            const Step step = next_item(']', first);
            if (step == Step::failed) return false;
            ended = step == Step::end;
            if (!ended) {
                if (!info.fields[i].read(*this, object)) return false;
                present = i + 1;
            }
        }
        if (track_) pop();
        if (ended && info.fields[i].required) {
            // The length reported is the index of the field that lacks an element: with three
            // required fields, `[1,2]` fails at i = 2.
            return data_error(invalid_length(i, record_expected_length(info)), false);
        }
    }
    // Elements fill fields from the front, so the fields without a value are exactly those from
    // `present` on.
    for (std::size_t i = present; i < info.fields.size(); ++i) {
        if (info.fields[i].absent) info.fields[i].absent(object);
    }
    return true;
}

// --- enumerations -----------------------------------------------------------------------------

bool TextReader::enumeration(std::span<const std::string_view> names, std::size_t& index) {
    int c = lexer_.skip_blanks();
    // A variant is written either as its bare name or as an object with the name as its one key
    // and null as the value, as in `"red"` or `{"red":null}`.
    if (c == '"') {
        lexer_.eat();
        std::string_view name;
        if (!lexer_.string(name)) return false;
        index = find_name(names, name);
        // On this failure index holds kNoField, so callers must test the result before using it.
        if (index == kNoField) return data_error(unknown_variant(name, names), true);
        return true;
    }
    if (c != '{') {
        return lexer_.fail_after_next(c < 0 ? Syntax::eof_while_parsing_value : Syntax::expected_value);
    }
    if (!lexer_.enter()) return false;
    lexer_.eat();
    c = lexer_.skip_blanks();
    if (c != '"') {
        if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
        return lexer_.fail_after_next(c == '}' ? Syntax::expected_value : Syntax::key_must_be_a_string);
    }
    lexer_.eat();
    std::string_view name;
    if (!lexer_.string(name)) return false;
    index = find_name(names, name);
    if (index == kNoField) return data_error(unknown_variant(name, names), true);
    if (!colon()) return false;
    // Added after the lookup, so an error in the value is reported under the variant, while an
    // unknown name is reported on the path outside it.
    if (track_) {
        push_unnamed();
        name_top(names[index], PathSegment::Kind::variant);
    }
    // A variant carries no content: its value must be null.
    c = lexer_.skip_blanks();
    if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
    if (c != 'n') return invalid_type_here("unit");
    lexer_.eat();
    if (!lexer_.ident("ull")) return false;
    if (track_) pop();
    lexer_.leave();
    c = lexer_.skip_blanks();
    if (c == '}') {
        lexer_.eat();
        return true;
    }
    return lexer_.fail(c < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_value);
}

// --- lists and maps ---------------------------------------------------------------------------

bool TextReader::sequence(ElementSink& sink, std::string_view expected) {
    const int c = lexer_.skip_blanks();
    if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
    if (c != '[') return invalid_type_here(expected);
    if (!lexer_.enter()) return false;
    lexer_.eat();
    // elements stops at the bracket without consuming it, which leaves that to close_array. On
    // failure, after_array_fault places an error that a nested record raised without a position.
    if (!elements(sink)) return after_array_fault();
    lexer_.leave();
    return close_array();
}

bool TextReader::elements(ElementSink& sink) {
    bool first = true;
    for (std::size_t i = 0;; ++i) {
        if (track_) push_element(i);
        const Step step = next_item(']', first);
        if (step == Step::failed) return false;
        if (step == Step::end) {
            if (track_) pop();
            return true;
        }
        // The sink must consume exactly one value, since next_item then looks for a comma or the
        // closing bracket.
        if (!sink.element(*this)) return false;
        if (track_) pop();
    }
}

bool TextReader::map(EntrySink& sink, const MapKeyInfo& key) {
    const int c = lexer_.skip_blanks();
    if (c < 0) return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
    if (c != '{') return invalid_type_here("a map");
    if (!lexer_.enter()) return false;
    lexer_.eat();
    if (!entries(sink, key)) return after_object_fault();
    lexer_.leave();
    lexer_.eat();  // the closing brace, seen by entries
    return true;
}

bool TextReader::numeric_key(const MapKeyInfo& key, std::uint64_t& out) {
    const int c = lexer_.peek();
    // next_item has consumed the opening quote, and the number must follow it directly: a key with
    // a blank inside, such as `" 1"`, is refused.
    if (c != '-' && !is_digit(c)) return lexer_.fail(Syntax::expected_numeric_key);
    Number n;
    if (c == '-') lexer_.eat();
    if (!lexer_.number(c != '-', n)) return false;
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            // Named before the range check, so that the path of an out-of-range error already
            // includes the key.
            if (track_) name_top(std::to_string(n.u));
            if (n.u > key.max) return data_error(invalid_value(found::unsigned_integer(n.u), key.expected), true);
            out = n.u;
            break;
        case Number::Kind::signed_integer:
            if (track_) name_top(std::to_string(n.i));
            return data_error(invalid_value(found::signed_integer(n.i), key.expected), true);
        case Number::Kind::floating:
            if (track_) name_top(format_float_plain(n.f));
            return data_error(invalid_type(found::floating(n.f), key.expected), true);
    }
    // The closing quote must come right after the number, so `"12x"` fails here, provided that 12
    // is within range.
    if (lexer_.peek() != '"') return lexer_.fail_after_next(Syntax::expected_double_quote);
    lexer_.eat();
    return true;
}

bool TextReader::entries(EntrySink& sink, const MapKeyInfo& key) {
    bool first = true;
    for (;;) {
        if (track_) push_unnamed();
        const Step step = next_item('}', first);
        if (step == Step::failed) return false;
        if (step == Step::end) {
            if (track_) pop();
            return true;
        }
        std::string_view text;
        // Whichever of text and number does not apply stays empty or zero when it reaches the
        // sink.
        std::uint64_t number = 0;
        if (key.numeric) {
            if (!numeric_key(key, number)) return false;
        } else {
            if (!lexer_.string(text)) return false;
            if (track_) name_top(text);
            // The value may reuse the lexer's scratch buffer: keep the key apart.
            if (!in_input(text)) {
                // Nested maps share key_copy_, so the text may change once the sink starts reading
                // the value. A sink that needs the key afterwards must copy it first.
                key_copy_.assign(text);
                text = key_copy_;
            }
        }
        if (!colon()) return false;
        if (!sink.entry(*this, text, number)) return false;
        if (track_) pop();
    }
}

// --- anything ---------------------------------------------------------------------------------

bool TextReader::any(boost::json::value& out) { return any_value(out); }

bool TextReader::any_value(boost::json::value& out) {
    // Nested containers recurse through the local sinks. On failure out may be left holding a
    // partly filled array or object.
    int c = lexer_.skip_blanks();
    switch (c) {
        case -1: return lexer_.fail_after_next(Syntax::eof_while_parsing_value);
        case 'n':
            lexer_.eat();
            if (!lexer_.ident("ull")) return false;
            out = nullptr;
            return true;
        case 't':
        case 'f':
            lexer_.eat();
            if (!lexer_.ident(c == 't' ? "rue" : "alse")) return false;
            out = (c == 't');
            return true;
        case '"': {
            lexer_.eat();
            std::string_view text;
            if (!lexer_.string(text)) return false;
            out = boost::json::string(text);
            return true;
        }
        case '[': {
            if (!lexer_.enter()) return false;
            lexer_.eat();
            boost::json::array& array = out.emplace_array();
            struct Sink final : ElementSink {
                TextReader& reader;
                boost::json::array& array;
                Sink(TextReader& r, boost::json::array& a) : reader(r), array(a) {}
                // The new slot is filled in place. The reference stays valid because this array
                // does not grow again until the element has been read.
                bool element(Reader&) override { return reader.any_value(array.emplace_back(nullptr)); }
            } sink(*this, array);
            if (!elements(sink)) return false;
            lexer_.leave();
            return close_array();
        }
        case '{': {
            if (!lexer_.enter()) return false;
            lexer_.eat();
            boost::json::object& object = out.emplace_object();
            struct Sink final : EntrySink {
                TextReader& reader;
                boost::json::object& object;
                Sink(TextReader& r, boost::json::object& o) : reader(r), object(o) {}
                bool entry(Reader&, std::string_view text, std::uint64_t) override {
                    // Copied before the value is read, because a nested object may overwrite the
                    // buffer behind text.
                    const std::string key(text);
                    boost::json::value element;
                    if (!reader.any_value(element)) return false;
                    // A repeated key replaces the earlier value: `{"a":1,"a":2}` yields 2.
                    object.insert_or_assign(key, std::move(element));
                    return true;
                }
            } sink(*this, object);
            if (!entries(sink, MapKeyInfo{})) return false;
            lexer_.leave();
            lexer_.eat();
            return true;
        }
        default: break;
    }
    if (c == '-' || is_digit(c)) {
        Number n;
        if (c == '-') lexer_.eat();
        if (!lexer_.number(c != '-', n)) return false;
        // The number keeps the kind it was lexed as, so a large unsigned integer does not lose
        // digits by passing through a double.
        switch (n.kind) {
            case Number::Kind::unsigned_integer: out = n.u; break;
            case Number::Kind::signed_integer: out = n.i; break;
            case Number::Kind::floating: out = n.f; break;
        }
        return true;
    }
    return lexer_.fail_after_next(Syntax::expected_value);
}

bool TextReader::skip() { return lexer_.skip_value(); }

}  // namespace json
