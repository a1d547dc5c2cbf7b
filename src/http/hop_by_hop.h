#pragma once
// Connection-scoped (hop-by-hop) headers and look-alikes of the proxy's own fields never cross a
// proxy, trailers lose the fields that must never be trailers, and upgrade requests are
// recognised. Every operation changes or reads the map in place and never fails.

#include "http/headers.h"

namespace http {

// Removes the names the Connection header nominates, then connection, keep-alive,
// proxy-connection, transfer-encoding, upgrade, trailer, te, proxy-authenticate and
// proxy-authorization, each with all its values.
void strip_hop_by_hop(Headers& headers);

// Removes every field whose name, read with "_" as "-", is a field the proxy sets or strips on
// the way upstream (hop-by-hop, Host, the forwarding fields, x-request-id, and any x-forwarded-*
// or x-original-*) without being spelled that way: X_Forwarded_For, x_real_ip. Servers that map
// header names to variables (CGI, PHP, WSGI) would merge such a field with the real one. Other
// names with "_" stay.
void strip_underscore_aliases(Headers& headers);

// Removes the trailer fields a proxy must not pass on: those that are never valid as trailers
// (framing, routing, authentication and cookies, request modifiers, response control data, the
// content's processing), hop-by-hop ones, the proxy's own forwarding fields (any x-forwarded-*
// and x-original-* included) and their "_" spellings.
void strip_trailer_fields(Headers& trailers);

// Any Upgrade header, or a textual Connection value with the token "upgrade".
bool requests_upgrade(const Headers& headers);

}  // namespace http
