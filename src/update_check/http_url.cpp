#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "update_check/config.h"

namespace update_check {
namespace {

std::string_view view(boost::core::string_view text) { return {text.data(), text.size()}; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4); an empty path becomes "/".
std::string normalise_path(std::string_view path) {
    std::vector<std::string_view> segments;
    bool trailing_slash = false;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        auto segment = path.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (segment == ".") {
            trailing_slash = last;
        } else if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            trailing_slash = last;
        } else {
            segments.push_back(segment);
            trailing_slash = false;
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto segment : segments) {
        out += '/';
        out += segment;
    }
    if (trailing_slash || out.empty()) out += '/';
    return out;
}

}  // namespace

base::Result<std::string> validate_http_url(std::string_view label, std::string_view text) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
    if (!parsed) {
        return base::fail(
            base::Error::format("not an absolute URL ({})", parsed.error().message()).context("invalid {}", label));
    }
    const boost::urls::url_view& url = *parsed;

    auto scheme = lower(view(url.scheme()));
    if (scheme != "http" && scheme != "https") return base::fail("{} must use http:// or https://", label);
    if (!url.has_authority() || url.encoded_host().empty()) return base::fail("{} must contain a host", label);
    if (!url.encoded_user().empty() || !url.encoded_password().empty()) {
        return base::fail("{} must not contain credentials", label);
    }

    std::string port;
    if (auto port_text = view(url.port()); !port_text.empty()) {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), number);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || number > 65535) {
            return base::fail(base::Error("port out of range").context("invalid {}", label));
        }
        bool default_port = (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
        if (!default_port) port = ":" + std::to_string(number);
    }

    std::string out = scheme + "://" + lower(view(url.encoded_host()));
    out += port;
    out += normalise_path(view(url.encoded_path()));
    if (url.has_query()) out += "?" + std::string(view(url.encoded_query()));
    if (url.has_fragment()) out += "#" + std::string(view(url.encoded_fragment()));
    return out;
}

}  // namespace update_check
