#pragma once
// What the administration handler tests read of an answer, and a file's whole text.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "http/message.h"

namespace test {

struct Answer {
    std::uint16_t status = 0;
    std::string body;
    std::string retry_after;

    static Answer of(const http::Response& response) {
        Answer answer;
        answer.status = response.status;
        if (auto retry = response.headers.get(http::Token::retry_after)) answer.retry_after = std::string(*retry);
        if (auto text = response.body.buffered()) answer.body = std::string(*text);
        return answer;
    }
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test
