#pragma once
// Reading records and values from JSON text.
//
// Two flavours read text: plain (the error carries message and position) and path-tracked
// (the error also carries the path of keys and indices to the failing value). Both read the
// outermost value and then allow only blanks. Text input is trusted to be UTF-8; byte input
// has every string checked. Reading stops at the first error and returns nothing else.

#include <string_view>
#include <version>

#include "json/error.h"
#include "json/lexer.h"
#include "json/schema.h"

#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace json {

struct TextOptions {
    Input input = Input::text;
    bool track_path = false;
};

namespace detail {
using RootReader = bool (*)(Reader&, void* out);

template <class T>
bool read_root(Reader& reader, void* out) {
    return reader.read(*static_cast<T*>(out));
}

bool read_text(std::string_view json, const TextOptions& options, RootReader read, void* out, ReadError& error);
}  // namespace detail

// Reads `out` from `json`; on failure fills `error` and returns false (`out` is then unspecified).
template <class T>
bool read_text(std::string_view json, T& out, ReadError& error, const TextOptions& options = {}) {
    return detail::read_text(json, options, &detail::read_root<T>, &out, error);
}

#if defined(__cpp_lib_expected)
template <class T>
using ReadResult = std::expected<T, ReadError>;

// Plain flavour: "<message> at line <L> column <C>".
template <class T>
ReadResult<T> parse(std::string_view json, Input input = Input::text) {
    T out{};
    ReadError error;
    if (!read_text(json, out, error, TextOptions{input, false})) return std::unexpected(std::move(error));
    return out;
}

// Path-tracked flavour: "<path>: <message> at line <L> column <C>".
template <class T>
ReadResult<T> parse_tracked(std::string_view json, Input input = Input::bytes) {
    T out{};
    ReadError error;
    if (!read_text(json, out, error, TextOptions{input, true})) return std::unexpected(std::move(error));
    return out;
}
#endif

}  // namespace json
