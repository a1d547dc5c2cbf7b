/*
 * Judges a URL in three stages, the length of the raw text, the parse, then the parsed parts, and
 * returns the parsed form.
 */
#include "model/tinyauth/url.h"

namespace tinyauth {

base::Result<Url> http_url(std::string_view text) {
    if (text.empty() || text.size() > kMaxUrlBytes) return base::fail("Tinyauth URL must contain 1..2048 bytes");
    auto parsed = ZG_TRY(url::parse(text));
    // A host not written right after "//" ("http:///path") counts as none.
    const bool has_host = parsed.host && !parsed.host->empty() && !parsed.slashes_repaired;
    if ((parsed.scheme != "http" && parsed.scheme != "https") || !has_host) {
        return base::fail("Tinyauth requires an HTTP(S) URL");
    }
    // The fragment is tested for presence, not content, while an empty user name or password
    // passes.
    if (!parsed.username.empty() || !parsed.password.empty() || parsed.fragment) {
        return base::fail("Tinyauth URL cannot contain credentials or fragments");
    }
    return parsed;
}

}  // namespace tinyauth
