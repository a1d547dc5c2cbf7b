#pragma once
// The files compiled into the program: the sign-in page and its script, the panel page and its
// scripts, the style sheet, icon and translations they share with the documentation page, the
// API documentation page with its script, style sheet and OpenAPI document, and the
// documentation viewer. Served from the program image without copies.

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
extern const File kAppScript;
extern const File kManagementScript;
extern const File kIntegrationsScript;
extern const File kVhostsScript;
extern const File kDockerScript;
extern const File kStreamsScript;
extern const File kRedirectsScript;
extern const File kHost404Script;
extern const File kCachePanelScript;
extern const File kTransformPanelScript;
extern const File kAcmeScript;
extern const File kSettingsScript;
extern const File kDocumentationDocument;
extern const File kDocumentationScript;
extern const File kDocumentationStyle;
extern const File kLanguages;
extern const File kOpenApi;
extern const File kViewerScript;
extern const File kViewerStyle;
extern const File kViewerLicenses;

}  // namespace admin::embedded
