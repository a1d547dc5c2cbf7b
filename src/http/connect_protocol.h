#pragma once
// The protocol an Extended CONNECT request asks for (RFC 8441 / RFC 9220 ":protocol"), placed
// on the request's extensions by the HTTP/2 and HTTP/3 servers; absent on a plain CONNECT.

#include <string>

namespace http {

struct ConnectProtocol {
    std::string name;  // as received, case preserved ("websocket")
};

}  // namespace http
