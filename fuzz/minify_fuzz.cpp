// Fuzzes the minifiers. Any input must be minified or refused without crashing, and a minified
// body is valid UTF-8 and never longer than its input. Per kind:
// - JavaScript only changes horizontal white space: without it, input and output are equal;
// - HTML and SVG only remove comments: an input without "<!--" comes out unchanged;
// - JSON only removes white space between tokens: the output is accepted again, unchanged.
// One libFuzzer binary per kind (ZG_MINIFY_KIND selects it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transform/transformer.h"
#include "transform/utf8_check.h"

namespace fuzz {

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::string without_horizontal_space(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\v' && c != '\f') out += c;
    }
    return out;
}

}  // namespace

int minify_one(transform::ContentKind kind, const std::uint8_t* bytes, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    const transform::Transformer& minifier = transform::transformer::of(kind);
    const auto out = minifier.transform(input);
    if (!out) {
        require(!out.error().message().empty());
        return 0;
    }
    require(out->size() <= input.size());
    require(!transform::detail::utf8_fault(*out));
    switch (kind) {
        case transform::ContentKind::JavaScript:
            require(without_horizontal_space(*out) == without_horizontal_space(input));
            break;
        case transform::ContentKind::Html:
        case transform::ContentKind::Svg:
            if (input.find("<!--") == std::string_view::npos) require(*out == input);
            break;
        case transform::ContentKind::Json: {
            const auto again = minifier.transform(*out);
            require(again.has_value() && *again == *out);
            break;
        }
        case transform::ContentKind::Css: break;
    }
    return 0;
}

int minify_js_one(const std::uint8_t* b, std::size_t n) { return minify_one(transform::ContentKind::JavaScript, b, n); }
int minify_css_one(const std::uint8_t* b, std::size_t n) { return minify_one(transform::ContentKind::Css, b, n); }
int minify_html_one(const std::uint8_t* b, std::size_t n) { return minify_one(transform::ContentKind::Html, b, n); }
int minify_svg_one(const std::uint8_t* b, std::size_t n) { return minify_one(transform::ContentKind::Svg, b, n); }
int minify_json_one(const std::uint8_t* b, std::size_t n) { return minify_one(transform::ContentKind::Json, b, n); }

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::minify_one(transform::ContentKind::ZG_MINIFY_KIND, data, size);
}
#endif
