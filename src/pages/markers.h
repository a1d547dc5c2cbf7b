#pragma once
// Response extensions that say a response is one of the proxy's own pages.

namespace pages {

// On every rendered local page; such a response is never replaced by another page and leaves
// with the local-page cache policy.
struct LocalPageMarker {};

// Only on the welcome page: it leaves without the proxy's decoration headers.
struct WelcomeMarker {};

}  // namespace pages
