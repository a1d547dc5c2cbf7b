#pragma once
// The error of administration operations: an HTTP status and a message, answered as the JSON
// object {"error": message}.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

// A finished answer: status, headers in order, body.
struct ApiResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct ApiError {
    // A dotted code ("auth.unavailable"), a sentence, or a failure's message chain joined by ": ".
    std::string message;
    std::uint16_t status = 500;

    // Compact JSON body {"error": message}, content type "application/json"; 429 adds
    // "retry-after: 60".
    ApiResponse into_response() &&;
};

}  // namespace runtime
