/*
 * Converts the configuration document to and from JSON by handing the work to the json templates,
 * and answers two small questions about whether settings are untouched. Reading returns a
 * ReadResult, so a failure reaches the caller as a value.
 */
#include "model/config/document.h"

#include "json/value.h"
#include "json/write.h"

namespace config {

Config Config::default_document() { return Config{}; }

std::string Config::serialize() const { return json::to_compact(*this); }

std::string Config::serialize_pretty() const { return json::to_pretty(*this); }

boost::json::value Config::serialize_value() const { return json::to_value(*this); }

json::ReadResult<Config> Config::deserialize(std::string_view text) { return json::parse<Config>(text); }

json::ReadResult<Config> Config::deserialize_bytes(std::string_view bytes) {
    return json::parse<Config>(bytes, json::Input::bytes);
}

json::ReadResult<Config> Config::deserialize_tracked(std::string_view text) {
    return json::parse_tracked<Config>(text);
}

// Any certificate, a named default, a disabled protocol version or an explicit cipher list makes
// this false.
bool tls_at_default(const ::tls::Settings& tls) {
    return tls.certificates.empty() && !tls.default_certificate && tls.policy.tls12 && tls.policy.tls13 &&
           tls.policy.cipher_suites.empty();
}

bool header_rules_empty(const ::headers::HeaderRules& rules) { return rules.request.empty() && rules.response.empty(); }

}  // namespace config
