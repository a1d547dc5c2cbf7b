/*
 * Writes records from their field tables and reads 64-bit unsigned members.
 */
#include "json/schema.h"

#include <limits>

namespace json {

void write_record(Writer& writer, const RecordInfo& info, const void* object) {
    writer.begin_object();
    for (const FieldInfo& field : info.fields) {
        // Tested before key(), because a written key must be followed by its value.
        if (field.omit && field.omit(object)) continue;
        writer.key(field.key);
        field.write(writer, object);
    }
    writer.end_object();
}

namespace detail {

bool read_usize(Reader& reader, std::uint64_t& out) {
    // Same range as u64; only the name in messages differs.
    return reader.unsigned_integer(out, std::numeric_limits<std::uint64_t>::max(), "usize");
}

}  // namespace detail

}  // namespace json
