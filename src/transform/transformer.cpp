/*
 * Maps each content kind to its name and to one shared minifier object.
 */
#include "transform/transformer.h"

namespace transform {

std::string_view name(ContentKind kind) {
    switch (kind) {
        case ContentKind::JavaScript: return "javascript";
        case ContentKind::Css: return "css";
        case ContentKind::Html: return "html";
        case ContentKind::Svg: return "svg";
        case ContentKind::Json: return "json";
    }
    // Reached only by a value outside the enumerators, which is treated as JavaScript, as in of
    // below.
    return "javascript";
}

namespace transformer {

const JsTransformer JS;
const CssTransformer CSS;
const HtmlTransformer HTML;
const SvgTransformer SVG;
const JsonTransformer JSON;

// The reference is to a namespace-scope constant, so callers share the object and never free it.
const Transformer& of(ContentKind kind) {
    switch (kind) {
        case ContentKind::JavaScript: return JS;
        case ContentKind::Css: return CSS;
        case ContentKind::Html: return HTML;
        case ContentKind::Svg: return SVG;
        case ContentKind::Json: return JSON;
    }
    return JS;
}

}  // namespace transformer

}  // namespace transform
