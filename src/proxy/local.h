#pragma once
// The forwarder's local answers: the HTTP/2 and HTTP/3 switches of redirect and 404 hosts, the
// redirect host's rule, the 404 host's page, and the local pages (direct-IP, the vhost's
// response and fallback pages, the unknown-host page) with the plain 404 when none answers.

#include "proxy/forward.h"

namespace proxy {

// An HTTP/2 or HTTP/3 request to a redirect or 404 host that has that protocol off: 421.
Verdict local_host_protocol_gates(Flow& flow);

// The matched redirect rule's answer (origin redirect_host); 500 when it cannot be rendered.
Verdict redirect_host(Flow& flow);

// The 404 host's page (origin not_found_host).
Verdict not_found_host(Flow& flow);

// Direct-IP page, then the vhost's response page, then (no route) the fallback or unknown-host
// page, else 404 "no route for this host/path".
Verdict local_answers(Flow& flow);

}  // namespace proxy
