/*
 * Provides both ends of a request stream without a network. ScriptedReceiver plays back chunks,
 * trailers and errors that a test sets beforehand, and RecordingSender logs the calls made on it
 * as text, so a test can compare their order. None of the coroutines suspends, so each completes
 * as soon as it is awaited.
 */
#pragma once
// A scripted request side and a recording response side of one HTTP/3 request stream.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "http/request_stream.h"

namespace http3_test {

namespace asio = boost::asio;

class ScriptedReceiver final : public http::StreamReceiver {
public:
    std::deque<std::string> chunks;
    std::optional<std::string> data_error;  // after the chunks, instead of their end
    std::optional<http::Headers> trailers;
    std::optional<std::string> trailer_error;
    std::vector<std::uint64_t> stopped;

    // The returned view points into `current_`, so it is valid only until the next chunk is
    // received. An empty string in `chunks` is still a chunk, while the end of the data is an
    // empty optional.
    asio::awaitable<base::Result<std::optional<std::string_view>>> receive_data() override {
        if (!chunks.empty()) {
            current_ = std::move(chunks.front());
            chunks.pop_front();
            co_return std::optional<std::string_view>(current_);
        }
        if (data_error) co_return base::fail("{}", *data_error);
        co_return std::optional<std::string_view>();
    }
    asio::awaitable<base::Result<std::optional<http::Headers>>> receive_trailers() override {
        if (trailer_error) co_return base::fail("{}", *trailer_error);
        // Moves the trailers out, so a script provides them for one call.
        co_return std::move(trailers);
    }
    void stop_sending(std::uint64_t code) override { stopped.push_back(code); }

private:
    std::string current_;
};

class RecordingSender final : public http::StreamSender {
public:
    // What happened, in order: "head 200", "data <bytes>", "trailers <name>=<value>,...", "finish",
    // "reset <code>".
    std::vector<std::string> events;
    http::Headers head_fields;
    bool fail_data = false;

    asio::awaitable<base::Status> send_head(const http::Response& head) override {
        events.push_back("head " + std::to_string(head.status));
        head_fields = head.headers;
        co_return base::Status{};
    }
    std::vector<std::optional<std::chrono::nanoseconds>> data_limits;

    asio::awaitable<base::Status> send_data(std::string_view bytes,
                                            std::optional<std::chrono::nanoseconds> wait_limit) override {
        // Recorded before the failure check, so a failed send leaves a limit here but no event.
        data_limits.push_back(wait_limit);
        if (fail_data) co_return base::fail("stream closed");
        events.push_back("data " + std::string(bytes));
        co_return base::Status{};
    }
    asio::awaitable<base::Status> send_trailers(const http::Headers& trailers) override {
        std::string text = "trailers";
        // Each field follows a space, so two of them give "trailers a=1 b=2".
        for (const auto& f : trailers) text += " " + std::string(f.name) + "=" + std::string(f.value);
        events.push_back(text);
        co_return base::Status{};
    }
    asio::awaitable<base::Status> finish() override {
        events.push_back("finish");
        co_return base::Status{};
    }
    void reset(std::uint64_t code) override { events.push_back("reset " + std::to_string(code)); }
};

}  // namespace http3_test
