/*
 * Runs a type-erased root read over JSON text or a value tree, handing out the reader's error on
 * failure.
 */
#include "json/read.h"

#include "json/text_reader.h"
#include "json/value.h"
#include "json/value_reader.h"

namespace json::detail {

bool read_text(std::string_view json, const TextOptions& options, RootReader read, void* out, ReadError& error) {
    TextReader reader(json, options.input, options.track_path);
    // finish() runs only after a successful read, so the first error is the one reported.
    if (read(reader, out) && reader.finish()) return true;
    error = reader.error();
    return false;
}

bool read_value(const boost::json::value& json, RootReader read, void* out, ReadError& error) {
    ValueReader reader(json);
    if (read(reader, out)) return true;
    error = reader.error();
    return false;
}

}  // namespace json::detail
