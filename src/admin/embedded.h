#pragma once
// The files compiled into the program: the sign-in page and its script, the panel page and its
// scripts, the style sheet, icon and translations they share with the documentation page, the
// API documentation page with its script, style sheet and OpenAPI document, and the
// documentation viewer. Served from the program image without copies.

#include <span>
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

// A script of the panel document and the address it is served at.
struct Script {
    std::string_view path;
    File file;
};

// The panel document's scripts, in the order it names them (assets/admin/panel-scripts.txt).
std::span<const Script> panel_scripts();

}  // namespace admin::embedded
