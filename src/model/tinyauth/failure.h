#pragma once
// The response extension on refusals of the authentication gates (Basic and forward
// authentication): such a response keeps its own body and headers on the way out (no custom
// error page, no header rules, no cache annotation).

namespace tinyauth {

struct AuthenticationFailure {};

}  // namespace tinyauth
