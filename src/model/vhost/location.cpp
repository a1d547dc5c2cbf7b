/*
 * Defines the fallback path and content type that new locations start with.
 */
#include "model/vhost/location.h"

namespace vhost {

std::string root() { return "/"; }

std::string response_content_type() { return "text/plain; charset=utf-8"; }

}  // namespace vhost
