#pragma once
// The minifiers of response bodies, one per content kind, behind one interface. Each takes the
// complete decoded body and returns the new body or an error; none keeps state, so the shared
// instances serve any number of requests at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace transform {

enum class ContentKind : std::uint8_t { JavaScript, Css, Html, Svg, Json };

// "javascript", "css", "html", "svg", "json": the metric names of the kinds.
std::string_view name(ContentKind kind);

class Transformer {
public:
    virtual ~Transformer() = default;
    // The new body, never longer than `body` and always valid UTF-8; an error for input the
    // minifier refuses (bytes that are not UTF-8, or not one JSON text).
    virtual base::Result<std::string> transform(std::string_view body) const = 0;
};

// Collapses horizontal white space in code; line breaks, comments, strings, template text and
// the rest of a line after a "/" that opens no comment stay as they are.
class JsTransformer final : public Transformer {
public:
    base::Result<std::string> transform(std::string_view body) const override;
};

// Removes comments and the white space that no token needs; strings stay as they are.
class CssTransformer final : public Transformer {
public:
    base::Result<std::string> transform(std::string_view body) const override;
};

// Removes prose comments from the text of a document; tags, raw elements and every other byte
// stay as they are.
class HtmlTransformer final : public Transformer {
public:
    base::Result<std::string> transform(std::string_view body) const override;
};

// Removes XML comments; CDATA sections and every other byte stay as they are.
class SvgTransformer final : public Transformer {
public:
    base::Result<std::string> transform(std::string_view body) const override;
};

// Checks that the body is one JSON text and removes the white space between its tokens.
class JsonTransformer final : public Transformer {
public:
    base::Result<std::string> transform(std::string_view body) const override;
};

// The shared instance for each kind.
namespace transformer {

extern const JsTransformer JS;
extern const CssTransformer CSS;
extern const HtmlTransformer HTML;
extern const SvgTransformer SVG;
extern const JsonTransformer JSON;

const Transformer& of(ContentKind kind);

}  // namespace transformer

}  // namespace transform
