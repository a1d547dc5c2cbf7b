/*
 * Walks an already parsed boost::json::value on behalf of the typed readers. One cursor, current_,
 * points at the value being read; record, sequence and map move it to each child, hand this reader
 * to the child's read function or sink, and put it back once the children have succeeded. A
 * mismatch goes through fail, which keeps the first message and returns false. That false travels
 * up through the callers without the cursor being restored, so a reader is finished after its
 * first failure.
 */
#include "json/value_reader.h"

#include <algorithm>
#include <vector>

#include "json/lexer.h"
#include "json/messages.h"
#include "json/record_names.h"

namespace json {

namespace {

// Words the value for the "found" half of a message. An int64 holding 5 is described as unsigned,
// in line with classify, so the text does not depend on which integer kind stores the number.
std::string describe(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return std::string(found::null);
        case boost::json::kind::bool_: return found::boolean(v.get_bool());
        case boost::json::kind::uint64: return found::unsigned_integer(v.get_uint64());
        case boost::json::kind::int64: {
            const std::int64_t i = v.get_int64();
            return i >= 0 ? found::unsigned_integer(static_cast<std::uint64_t>(i)) : found::signed_integer(i);
        }
        case boost::json::kind::double_: return found::floating(v.get_double());
        case boost::json::kind::string: return found::string(v.get_string());
        case boost::json::kind::array: return std::string(found::sequence);
        case boost::json::kind::object: return std::string(found::map);
    }
    return std::string(found::null);
}

// A JSON number as the readers classify it: non-negative integers are unsigned.
Number classify(const boost::json::value& v) {
    // Callers check is_number() first, since the last branch takes whatever is left as a double.
    // Non-negative numbers set only u, which relies on a fresh Number being of the unsigned kind.
    // An int64 7 and a uint64 7 come out alike; -7 becomes signed.
    Number n;
    if (v.is_uint64()) {
        n.u = v.get_uint64();
    } else if (v.is_int64()) {
        if (v.get_int64() >= 0) {
            n.u = static_cast<std::uint64_t>(v.get_int64());
        } else {
            n.kind = Number::Kind::signed_integer;
            n.i = v.get_int64();
        }
    } else {
        n.kind = Number::Kind::floating;
        n.f = v.get_double();
    }
    return n;
}

using Member = const boost::json::key_value_pair*;

// An object's members in ascending byte order of their keys.
std::vector<Member> sorted_members(const boost::json::object& object) {
    // These are pointers into the object, which must stay unchanged while they are in use. Keys of
    // a boost::json::object are unique, so the sort needs no rule for ties.
    std::vector<Member> members;
    members.reserve(object.size());
    for (const auto& member : object) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](Member a, Member b) { return a->key() < b->key(); });
    return members;
}

}  // namespace

// Returns false in every case, so a caller can report and leave in one statement. A second call on
// the way out does not replace the message of the innermost failure.
bool ValueReader::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
    }
    return false;
}

ReadError ValueReader::error() const {
    ReadError out;
    out.message = message_;
    return out;
}

bool ValueReader::invalid_type_here(std::string_view expected) {
    return fail(invalid_type(describe(*current_), expected));
}

Kind ValueReader::peek() {
    switch (current_->kind()) {
        case boost::json::kind::null: return Kind::null;
        case boost::json::kind::bool_: return Kind::boolean;
        case boost::json::kind::uint64:
        case boost::json::kind::int64:
        case boost::json::kind::double_: return Kind::number;
        case boost::json::kind::string: return Kind::string;
        case boost::json::kind::array: return Kind::array;
        case boost::json::kind::object: return Kind::object;
    }
    return Kind::invalid;
}

// Cannot fail. The cursor does not move, so after a false was_null the caller can read the same
// value as its real type.
bool ValueReader::null(bool& was_null) {
    was_null = current_->is_null();
    return true;
}

bool ValueReader::boolean(bool& out) {
    if (!current_->is_bool()) return invalid_type_here("a boolean");
    out = current_->get_bool();
    return true;
}

bool ValueReader::string(std::string_view& out, std::string_view expected) {
    if (!current_->is_string()) return invalid_type_here(expected);
    // A view into the parsed value, not a copy: it holds only as long as that value lives
    // unchanged.
    out = current_->get_string();
    return true;
}

// An integer outside the range is an invalid value, while a number stored as a double is an
// invalid type, even 3.0. With max 255, 255 passes and both 256 and -1 fail as values.
bool ValueReader::unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    if (!current_->is_number()) return invalid_type_here(expected);
    const Number n = classify(*current_);
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.u > max) return fail(invalid_value(found::unsigned_integer(n.u), expected));
            out = n.u;
            return true;
        case Number::Kind::signed_integer: return fail(invalid_value(found::signed_integer(n.i), expected));
        case Number::Kind::floating: break;
    }
    return fail(invalid_type(found::floating(n.f), expected));
}

bool ValueReader::signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
    if (!current_->is_number()) return invalid_type_here(expected);
    const Number n = classify(*current_);
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            // The cast needs max to be zero or more; -1 would turn into the largest uint64. min is
            // not consulted for non-negative numbers, so ranges are expected to reach down to zero
            // or below. For -128..127, 200 is refused here and -129 in the signed case.
            if (n.u > static_cast<std::uint64_t>(max))
                return fail(invalid_value(found::unsigned_integer(n.u), expected));
            out = static_cast<std::int64_t>(n.u);
            return true;
        case Number::Kind::signed_integer:
            if (n.i < min || n.i > max) return fail(invalid_value(found::signed_integer(n.i), expected));
            out = n.i;
            return true;
        case Number::Kind::floating: break;
    }
    return fail(invalid_type(found::floating(n.f), expected));
}

// Integers are accepted too; beyond 2^53 in size they may be rounded to a neighbouring double.
bool ValueReader::floating(double& out, std::string_view expected) {
    if (!current_->is_number()) return invalid_type_here(expected);
    const Number n = classify(*current_);
    switch (n.kind) {
        case Number::Kind::unsigned_integer: out = static_cast<double>(n.u); break;
        case Number::Kind::signed_integer: out = static_cast<double>(n.i); break;
        case Number::Kind::floating: out = n.f; break;
    }
    return true;
}

// Takes an object, matched by key, or an array, matched by position. The target is reset and then
// filled in place, so a failure can leave it partly filled.
bool ValueReader::record(const RecordInfo& info, void* object) {
    const boost::json::value* const self = current_;
    if (self->is_object()) {
        info.reset(object);
        // One bit per field, rounded up to whole words: field 70 is bit 6 of word 1. Field indexes
        // must stay below kMaxRecordFields.
        std::uint64_t seen[(kMaxRecordFields + 63) / 64] = {};
        for (Member member : sorted_members(self->get_object())) {
            const std::string_view key = member->key();
            const std::size_t index = find_field(info, key);
            if (index == kNoField) {
                if (info.skip_unknown) continue;
                return fail(unknown_field(key, field_names(info)));
            }
            // Reachable through a key and its alias.
            if ((seen[index / 64] >> (index % 64)) & 1u) return fail(duplicate_field(info.fields[index].key));
            current_ = &member->value();
            if (!info.fields[index].read(*this, object)) return false;
            seen[index / 64] |= std::uint64_t{1} << (index % 64);
        }
        // Required fields get a pass of their own before any absent handler runs, so the handlers
        // see only records that lack nothing required.
        for (std::size_t i = 0; i < info.fields.size(); ++i) {
            const bool present = (seen[i / 64] >> (i % 64)) & 1u;
            if (!present && info.fields[i].required) return fail(missing_field(info.fields[i].key));
        }
        for (std::size_t i = 0; i < info.fields.size(); ++i) {
            const bool present = (seen[i / 64] >> (i % 64)) & 1u;
            if (!present && info.fields[i].absent) info.fields[i].absent(object);
        }
    } else if (self->is_array()) {
        info.reset(object);
        const boost::json::array& array = self->get_array();
        for (std::size_t i = 0; i < info.fields.size(); ++i) {
            if (i < array.size()) {
                current_ = &array[i];
                if (!info.fields[i].read(*this, object)) return false;
            } else if (info.fields[i].required) {
                // The length reported is the index of the first required field without an element:
                // two elements and a required third field give 2.
                return fail(invalid_length(i, record_expected_length(info)));
            } else if (info.fields[i].absent) {
                info.fields[i].absent(object);
            }
        }
        // Checked after the fields, so a bad element is reported ahead of a surplus one.
        if (array.size() > info.fields.size()) {
            return fail(invalid_length(array.size(), "fewer elements in array"));
        }
    } else {
        return invalid_type_here(record_expected(info));
    }
    // The cursor returns to the record before after_read, so a type error raised there describes
    // the record and not its last member.
    current_ = self;
    return !info.after_read || info.after_read(*this, object);
}

// "a" and {"a": null} both select the variant a, while {"a": 1} fails because a variant carries no
// content. The name is looked up before the content is checked, so an unknown name is the error
// reported when both are wrong; index is then left at kNoField.
bool ValueReader::enumeration(std::span<const std::string_view> names, std::size_t& index) {
    std::string_view name;
    const boost::json::value* content = nullptr;
    if (current_->is_string()) {
        name = current_->get_string();
    } else if (current_->is_object()) {
        const boost::json::object& object = current_->get_object();
        if (object.size() != 1) return fail(invalid_value(found::map, "map with a single key"));
        name = object.begin()->key();
        content = &object.begin()->value();
    } else {
        return invalid_type_here("string or map");
    }
    index = find_name(names, name);
    if (index == kNoField) return fail(unknown_variant(name, names));
    if (content && !content->is_null()) return fail(invalid_type(describe(*content), "unit"));
    return true;
}

bool ValueReader::sequence(ElementSink& sink, std::string_view expected) {
    if (!current_->is_array()) return invalid_type_here(expected);
    const boost::json::value* const self = current_;
    // An empty array succeeds without a call to the sink.
    for (const boost::json::value& element : self->get_array()) {
        current_ = &element;
        if (!sink.element(*this)) return false;
    }
    current_ = self;
    return true;
}

// A numeric map key is the text of a JSON integer and nothing else.
bool ValueReader::numeric_key(std::string_view text, const MapKeyInfo& key, std::uint64_t& out) {
    Lexer lexer(text, Input::text);
    const int c = lexer.peek();
    if (c != '-' && (c < '0' || c > '9')) return fail(std::string(message(Syntax::expected_numeric_key)));
    // The sign is consumed here and passed on as a flag, since number() is called at the first
    // digit.
    if (c == '-') lexer.eat();
    Number n;
    if (!lexer.number(c != '-', n)) return fail(std::string(message(lexer.fault()->code)));
    // With a max of 255, "12" gives 12, "300" and "-3" fail as values, and "1.5" fails as a type.
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.u > key.max) return fail(invalid_value(found::unsigned_integer(n.u), key.expected));
            out = n.u;
            break;
        case Number::Kind::signed_integer: return fail(invalid_value(found::signed_integer(n.i), key.expected));
        case Number::Kind::floating: return fail(invalid_type(found::floating(n.f), key.expected));
    }
    // Refuses text left over after the number. The range was checked before, so a number that is
    // too large is reported first.
    if (!lexer.at_end()) return fail(std::string(message(Syntax::expected_numeric_key)));
    return true;
}

bool ValueReader::map(EntrySink& sink, const MapKeyInfo& key) {
    if (!current_->is_object()) return invalid_type_here("a map");
    const boost::json::value* const self = current_;
    // Numeric keys are met in byte order as well, so "10" comes before "9". The sink gets the
    // key's text in either case; number stays 0 unless the key is numeric.
    for (Member member : sorted_members(self->get_object())) {
        std::uint64_t number = 0;
        if (key.numeric && !numeric_key(member->key(), key, number)) return false;
        current_ = &member->value();
        if (!sink.entry(*this, member->key(), number)) return false;
    }
    current_ = self;
    return true;
}

// Copies the whole subtree, with object members in the order the source holds them, not sorted.
bool ValueReader::any(boost::json::value& out) {
    out = *current_;
    return true;
}

// There is no input to consume: the enclosing record, sequence or map moves the cursor on.
bool ValueReader::skip() { return true; }

}  // namespace json
