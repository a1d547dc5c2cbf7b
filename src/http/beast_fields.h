#pragma once
// Beast names every field it knows while parsing; its identifier maps to our token without a
// second lookup of the name.

#include <string_view>

#include <boost/beast/http/field.hpp>

#include "http/header_names.h"

namespace http {

// The token of a field Beast identified as `field` (its name `name` is looked up only when Beast
// does not know it).
Token token_of(boost::beast::http::field field, std::string_view name);

}  // namespace http
