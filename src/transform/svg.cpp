// The SVG minifier: removes XML comments and copies CDATA sections and every other byte as they
// are. It knows nothing of tags: a comment anywhere outside a CDATA section goes. When a comment
// or a CDATA section has no end, the body is returned unchanged.

#include <cstring>

#include "transform/output_buffer.h"
#include "transform/transformer.h"
#include "transform/utf8_check.h"

namespace transform {

namespace {

// An unterminated comment or CDATA section: the body as it is, in the buffer already held.
std::string unchanged(std::string_view body, std::string out) {
    out.resize(body.size());
    std::memcpy(out.data(), body.data(), body.size());
    return out;
}

}  // namespace

base::Result<std::string> SvgTransformer::transform(std::string_view body) const {
    ZG_TRY_STATUS(detail::require_utf8(body, "SVG"));
    const std::size_t n = body.size();
    std::string out = detail::output_buffer(n);
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < n) {
        const void* lt = std::memchr(body.data() + i, '<', n - i);
        const std::size_t j = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - body.data()) : n;
        std::memcpy(out.data() + used, body.data() + i, j - i);
        used += j - i;
        i = j;
        if (i == n) break;
        if (body.compare(i, 9, "<![CDATA[") == 0) {
            const std::size_t close = body.find("]]>", i + 9);
            if (close == std::string_view::npos) return unchanged(body, std::move(out));
            std::memcpy(out.data() + used, body.data() + i, close + 3 - i);
            used += close + 3 - i;
            i = close + 3;
        } else if (body.compare(i, 4, "<!--") == 0) {
            const std::size_t close = body.find("-->", i + 4);
            if (close == std::string_view::npos) return unchanged(body, std::move(out));
            i = close + 3;
        } else {
            out[used++] = '<';
            ++i;
        }
    }
    out.resize(used);
    return out;
}

}  // namespace transform
