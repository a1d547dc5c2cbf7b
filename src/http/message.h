#pragma once
// Requests and responses as every server and client of the system sees them, whatever the wire
// version: a head, a streaming body and typed extensions.

#include <cstdint>
#include <string>

#include "http/body.h"
#include "http/extensions.h"
#include "http/headers.h"
#include "http/method.h"
#include "http/version.h"

namespace http {

struct Request {
    Method method;
    std::string target;  // as received: origin, absolute, authority or asterisk form
    Version version = kHttp11;
    Headers headers;
    Body body;
    Extensions extensions;
};

struct Response {
    std::uint16_t status = 200;
    Version version = kHttp11;
    Headers headers;
    Body body;
    Extensions extensions;
};

}  // namespace http
