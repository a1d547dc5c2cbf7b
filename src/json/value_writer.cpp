/*
 * Builds a boost::json::value from writer calls, and replays such a value into any writer. Each
 * open object or array is a frame on a stack; place puts a finished value into the innermost
 * frame, or into the root when none is open. Closing a container pops its frame and places the
 * result in the parent, so begin and end calls must pair up.
 */
#include <algorithm>
#include <cmath>

#include "json/value.h"

namespace json {

void ValueWriter::place(boost::json::value value) {
    if (frames_.empty()) {
        root_ = std::move(value);
        return;
    }
    Frame& frame = frames_.back();
    if (frame.object) {
        // The pending key is moved out, so each value in an object needs its own key() call before
        // it.
        frame.members.emplace_back(std::move(frame.key), std::move(value));
    } else {
        frame.elements.push_back(std::move(value));
    }
}

void ValueWriter::null() { place(nullptr); }
void ValueWriter::boolean(bool value) { place(value); }
void ValueWriter::unsigned_integer(std::uint64_t value) { place(value); }

void ValueWriter::signed_integer(std::int64_t value) {
    // Stored as unsigned, so that 5 has the same kind whichever integer call wrote it.
    if (value >= 0) {
        place(static_cast<std::uint64_t>(value));
    } else {
        place(value);
    }
}

void ValueWriter::floating(double value) {
    // JSON has no NaN or infinity; they become null.
    if (std::isfinite(value)) {
        place(value);
    } else {
        place(nullptr);
    }
}

void ValueWriter::string(std::string_view value) { place(boost::json::string(value)); }

void ValueWriter::begin_object() { frames_.emplace_back().object = true; }

// Needs an open frame; the key waits there until its value is complete, even when that value is a
// nested container.
void ValueWriter::key(std::string_view key) { frames_.back().key.assign(key); }

void ValueWriter::end_object() {
    // The members are moved out before the frame goes, and the frame goes before place, which
    // would otherwise put the object into itself.
    auto members = std::move(frames_.back().members);
    frames_.pop_back();
    // Stability keeps equal keys in the order written, so insert_or_assign leaves the last one:
    // a=1, b=2, a=3 gives a=3, b=2.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    boost::json::object object;
    object.reserve(members.size());
    for (auto& [key, value] : members) object.insert_or_assign(key, std::move(value));
    place(std::move(object));
}

void ValueWriter::begin_array() { frames_.emplace_back(); }

void ValueWriter::end_array() {
    boost::json::array elements = std::move(frames_.back().elements);
    frames_.pop_back();
    place(std::move(elements));
}

void write_value(Writer& writer, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: writer.null(); return;
        case boost::json::kind::bool_: writer.boolean(value.get_bool()); return;
        case boost::json::kind::uint64: writer.unsigned_integer(value.get_uint64()); return;
        case boost::json::kind::int64: writer.signed_integer(value.get_int64()); return;
        case boost::json::kind::double_: writer.floating(value.get_double()); return;
        case boost::json::kind::string: writer.string(value.get_string()); return;
        case boost::json::kind::array:
            writer.begin_array();
            for (const boost::json::value& element : value.get_array()) write_value(writer, element);
            writer.end_array();
            return;
        case boost::json::kind::object: {
            std::vector<const boost::json::key_value_pair*> members;
            for (const auto& member : value.get_object()) members.push_back(&member);
            // Sorts pointers, leaving the value itself untouched and its subtrees uncopied.
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            writer.begin_object();
            for (const auto* member : members) {
                writer.key(member->key());
                write_value(writer, member->value());
            }
            writer.end_object();
            return;
        }
    }
}

}  // namespace json
