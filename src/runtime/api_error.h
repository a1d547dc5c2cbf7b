#pragma once
// The error of administration operations: an HTTP status and a message, answered as the JSON
// object {"error": message}.

#include <cstdint>
#include <string>

#include "http/message.h"

namespace runtime {

struct ApiError {
    // A dotted code ("auth.unavailable"), a sentence, or a failure's message chain joined by ": ".
    std::string message;
    std::uint16_t status = 500;

    // Compact JSON body {"error": message}, content type "application/json"; 429 adds
    // "retry-after: 60".
    http::Response into_response() &&;
};

}  // namespace runtime
