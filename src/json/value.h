#pragma once
// JSON values (boost::json::value): reading records from them, writing records as them, and
// the value type itself as a member or a document.
//
// A value built here holds every object's members in ascending byte order of their keys, and
// non-negative integers as unsigned. Read from a value, object members are met in that order
// whatever order the value holds them in, and errors carry the message only. Text parsed into
// a value follows the text readers' rules (nesting limit, messages) and keeps the last of
// repeated keys.

#include <string>
#include <vector>
#include <version>

#include <boost/json/value.hpp>

#include "json/error.h"
#include "json/read.h"
#include "json/schema.h"

namespace json {

// Builds a value; objects are ordered by key when they are closed.
class ValueWriter final : public Writer {
public:
    void null() override;
    void boolean(bool value) override;
    void unsigned_integer(std::uint64_t value) override;
    void signed_integer(std::int64_t value) override;
    void floating(double value) override;
    void string(std::string_view value) override;
    void begin_object() override;
    void key(std::string_view key) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;

    // The finished value (null when nothing was written).
    boost::json::value take() { return std::move(root_); }

private:
    struct Frame {
        bool object = false;
        boost::json::array elements;
        std::vector<std::pair<std::string, boost::json::value>> members;
        std::string key;
    };
    void place(boost::json::value value);

    std::vector<Frame> frames_;
    boost::json::value root_;
};

// Writes a value through any writer, members of each object in ascending byte order of the key.
void write_value(Writer& writer, const boost::json::value& value);

template <>
struct Traits<boost::json::value> {
    static bool read(Reader& reader, boost::json::value& value) { return reader.any(value); }
    static void write(Writer& writer, const boost::json::value& value) { write_value(writer, value); }
};

template <class T>
boost::json::value to_value(const T& value) {
    ValueWriter writer;
    writer.write(value);
    return writer.take();
}

namespace detail {
bool read_value(const boost::json::value& json, RootReader read, void* out, ReadError& error);
}

template <class T>
bool read_value(const boost::json::value& json, T& out, ReadError& error) {
    return detail::read_value(json, &detail::read_root<T>, &out, error);
}

#if defined(__cpp_lib_expected)
// Value flavour: the message alone.
template <class T>
ReadResult<T> from_value(const boost::json::value& json) {
    T out{};
    ReadError error;
    if (!read_value(json, out, error)) return std::unexpected(std::move(error));
    return out;
}

// Text to value: at most 127 nested levels, the last of repeated keys kept.
inline ReadResult<boost::json::value> parse_value(std::string_view json, Input input = Input::bytes) {
    return parse<boost::json::value>(json, input);
}
#endif

}  // namespace json
