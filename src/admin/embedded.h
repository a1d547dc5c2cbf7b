#pragma once
// The files compiled into the program: the sign-in page and its script, style sheet, icon and
// translations, the interim panel page, the API documentation page with its script, style
// sheet, translations and OpenAPI document, and the documentation viewer. Served from the
// program image without copies.

#include <string_view>

namespace admin::embedded {

struct File {
    std::string_view bytes;
    std::string_view content_type;
};

extern const File kLoginDocument;
extern const File kPanelDocument;
extern const File kLoginScript;
extern const File kLoginLanguages;
extern const File kStyle;
extern const File kFavicon;
extern const File kDocumentationDocument;
extern const File kDocumentationScript;
extern const File kDocumentationStyle;
extern const File kLanguages;
extern const File kOpenApi;
extern const File kViewerScript;
extern const File kViewerStyle;
extern const File kViewerLicenses;

}  // namespace admin::embedded
