#include "base/error.h"

namespace base {

const std::string& Error::message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::vector<std::string> Error::causes() const {
    if (chain_.size() <= 1) return {};
    return {chain_.begin() + 1, chain_.end()};
}

std::string Error::joined(std::string_view separator) const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out.append(separator);
        out.append(chain_[i]);
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message() + "\n";
    auto rest = causes();
    if (rest.empty()) return out;
    out += "\nCaused by:\n";
    for (size_t i = 0; i < rest.size(); ++i) {
        out += "    ";
        if (rest.size() > 1) out += fmt::format("{}: ", i);
        out += rest[i];
        out += "\n";
    }
    return out;
}

}  // namespace base
