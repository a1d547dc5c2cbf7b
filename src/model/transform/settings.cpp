/*
 * Checks the transformation limits and merges a vhost's overrides into the section's settings. The
 * merge starts from a copy of the section's record, replaces what the vhost sets, and puts the
 * result through the same validation, so the limits apply to the combined record.
 */
#include "model/transform/settings.h"

#include <string_view>

#include "base/ascii.h"

namespace transform {

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_extension(std::string_view extension) {
    if (extension.empty() || extension.size() > kMaxExtensionBytes) return false;
    for (char c : extension) {
        if (!is_ascii_alnum(c)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> default_extensions() { return {"js", "mjs", "cjs", "css", "html", "htm", "svg", "json"}; }

base::Status Settings::validate() const {
    if (max_body_bytes < kMinBodyBytes || max_body_bytes > kMaxBodyBytes) {
        return base::fail("transform.max_body_bytes must be 1 KiB..32 MiB");
    }
    if (extensions.size() > kMaxExtensions) return base::fail("at most 64 transform extensions");
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        if (!valid_extension(extensions[i])) {
            return base::fail("transform extensions must be 1..16 ASCII letters or numbers without a dot");
        }
        // Each entry is compared with those before it, so "js" followed by "JS" fails at the
        // second; 64 entries cost at most 2016 comparisons.
        for (std::size_t j = 0; j < i; ++j) {
            if (base::iequals_ascii(extensions[i], extensions[j])) {
                return base::fail("duplicate transform extension");
            }
        }
    }
    return {};
}

base::Result<Settings> Overrides::resolve(const Settings& section) const {
    Settings out = section;
    // A vhost cannot switch the transformation on against the section, and its own flag starts as
    // false, so it must opt in.
    out.enabled = section.enabled && enabled;
    if (javascript) out.javascript = *javascript;
    if (css) out.css = *css;
    if (html) out.html = *html;
    if (svg) out.svg = *svg;
    if (json) out.json = *json;
    if (extensions) out.extensions = *extensions;
    ZG_TRY_STATUS(out.validate());
    return out;
}

}  // namespace transform
