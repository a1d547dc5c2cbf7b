#include "model/tls/file_names.h"

#include <string>

namespace tls {
namespace {

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

bool is_simple_file_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxFileNameBytes) return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        if (!is_name_byte(c)) return false;
    }
    return true;
}

base::Status check_file_name(std::string_view name) {
    if (!is_simple_file_name(name)) return base::fail(std::string(kFileNameMessage));
    return {};
}

base::Status check_pair_name(std::string_view name) {
    ZG_TRY_STATUS(check_file_name(name));
    // The stored files are loaded by their full names: N ".pem" is four bytes longer than N, and
    // a name ending in "." would give "N..pem".
    ZG_TRY_STATUS(check_file_name(std::string(name) + ".pem"));
    return check_file_name(std::string(name) + ".key");
}

}  // namespace tls
