#pragma once
// The access-log section: where finished exchanges are written besides the in-memory buffer
// (a file or one file per vhost, Logstash over TCP, Loki over HTTP) and which members each
// written entry has.

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "json/schema.h"

namespace logging {

// "/var/log/zelgate/vhosts": the directory of the per-vhost files when none is configured.
std::string default_vhost_log_directory();

struct FileSink {
    bool enabled = false;
    std::string path = "/var/log/zelgate/access.jsonl";  // the combined file, used while per_vhost is off
    bool per_vhost = false;
    std::string directory = default_vhost_log_directory();

    friend bool operator==(const FileSink&, const FileSink&) = default;
};

struct LogstashSink {
    bool enabled = false;
    std::string address = "127.0.0.1:5044";  // TCP endpoint, host:port

    friend bool operator==(const LogstashSink&, const LogstashSink&) = default;
};

struct LokiSink {
    bool enabled = false;
    std::string url = "http://127.0.0.1:3100/loki/api/v1/push";
    // The environment variable holding the bearer token; the document never holds the token.
    std::optional<std::string> bearer_token_env;
    // Ordered by name. A given map replaces the default whole; an empty one pushes with
    // job=zelgate at run time.
    std::map<std::string, std::string> labels = {{"job", "zelgate"}};

    friend bool operator==(const LokiSink&, const LokiSink&) = default;
};

struct JsonFormat {
    std::map<std::string, std::string> fields;         // output member -> source field of the entry
    std::map<std::string, std::string> static_fields;  // output member -> constant text

    friend bool operator==(const JsonFormat&, const JsonFormat&) = default;
};

// A default-constructed record is the section's default (every sink off, the default paths,
// address and Loki record, no mapping).
struct Settings {
    FileSink file;
    LogstashSink logstash;
    LokiSink loki;
    JsonFormat format;

    // The first rule the section breaks. Pure: no I/O, no environment lookup.
    base::Status validate() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace logging

template <>
inline constexpr auto json::schema<logging::FileSink> = json::record<logging::FileSink>(
    "FileSink", json::field<&logging::FileSink::enabled>("enabled"), json::field<&logging::FileSink::path>("path"),
    json::field<&logging::FileSink::per_vhost>("per_vhost"), json::field<&logging::FileSink::directory>("directory"));

template <>
inline constexpr auto json::schema<logging::LogstashSink> =
    json::record<logging::LogstashSink>("LogstashSink", json::field<&logging::LogstashSink::enabled>("enabled"),
                                        json::field<&logging::LogstashSink::address>("address"));

template <>
inline constexpr auto json::schema<logging::LokiSink> = json::record<logging::LokiSink>(
    "LokiSink", json::field<&logging::LokiSink::enabled>("enabled"), json::field<&logging::LokiSink::url>("url"),
    json::field<&logging::LokiSink::bearer_token_env>("bearer_token_env"),
    json::field<&logging::LokiSink::labels>("labels"));

template <>
inline constexpr auto json::schema<logging::JsonFormat> =
    json::record<logging::JsonFormat>("JsonFormat", json::field<&logging::JsonFormat::fields>("fields"),
                                      json::field<&logging::JsonFormat::static_fields>("static_fields"));

template <>
inline constexpr auto json::schema<logging::Settings> = json::record<logging::Settings>(
    "Settings", json::field<&logging::Settings::file>("file"), json::field<&logging::Settings::logstash>("logstash"),
    json::field<&logging::Settings::loki>("loki"), json::field<&logging::Settings::format>("format"));
