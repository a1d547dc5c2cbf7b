/*
 * Turns the adapter's JSON answer into an Output and deletes staged files by name. Reading is all
 * or nothing: a missing or mistyped member, or a file name outside the staged pattern, yields
 * none. Deletion applies its own name check and does not rely on the reader having run.
 */
#include "acme/output.h"

#include <algorithm>
#include <system_error>

namespace acme {

namespace json = boost::json;

namespace {

bool staged_name(std::string_view name, std::string_view suffix) {
    if (!name.starts_with("acme-") || !name.ends_with(suffix)) return false;
    // Prefix and suffix cannot overlap, as one ends in "-" and the other starts with ".", so the
    // subtraction cannot wrap. "acme-x.pem" has 10 - 5 - 4 = 1 stem character; "acme-.pem" has
    // none and is refused.
    const std::string_view stem = name.substr(5, name.size() - 5 - suffix.size());
    if (stem.empty() || stem.size() > 80) return false;
    return std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::string> text(const json::object& object, std::string_view member) {
    const json::value* value = object.if_contains(member);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

}  // namespace

std::optional<Output> read_output(const json::value& value) {
    const json::object* object = value.if_object();
    if (!object) return std::nullopt;
    Output out;
    auto provider = text(*object, "provider");
    auto environment = text(*object, "environment");
    auto certificate_id = text(*object, "certificate_id");
    auto cert_file = text(*object, "cert_file");
    auto key_file = text(*object, "key_file");
    const json::value* domains = object->if_contains("domains");
    if (!provider || !environment || !certificate_id || !cert_file || !key_file || !domains || !domains->is_array()) {
        return std::nullopt;
    }
    // One entry that is not a string rejects the whole answer; an empty array passes here.
    for (const json::value& name : domains->get_array()) {
        if (!name.is_string()) return std::nullopt;
        out.domains.emplace_back(name.get_string());
    }
    if (!staged_name(*cert_file, ".pem") || !staged_name(*key_file, ".key")) return std::nullopt;
    out.provider = std::move(*provider);
    out.environment = std::move(*environment);
    out.certificate_id = std::move(*certificate_id);
    out.cert_file = std::move(*cert_file);
    out.key_file = std::move(*key_file);
    return out;
}

void remove_staged(const std::filesystem::path& directory, std::string_view name) {
    // The longest name staged_name accepts has 5 + 80 + 4 = 89 characters and so fits the limit of
    // 96. With no slash permitted, the joined path stays directly in `directory`.
    if (!name.starts_with("acme-") || name.size() > 96 || name.find("..") != std::string_view::npos) return;
    const bool simple = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    if (!simple) return;
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failure on the
    // certificate file does not keep execute from trying the key file.
    std::filesystem::remove(directory / name, ignored);
}

}  // namespace acme
