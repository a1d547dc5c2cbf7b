#pragma once
// The configuration reference generated from the records' schemas: the Markdown page and the
// OpenAPI schema of the configuration document.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace reference {

// docs/configuration.md; what keeps it from being complete (a key without a description, a
// description of no key, a section without a valid example) is added to `problems`.
std::string markdown(std::vector<std::string>& problems);

// The OpenAPI 3.0 schema of the whole configuration document.
boost::json::value openapi_schema();

// `value` as Python's json.dumps(value, indent=2) writes it (ASCII only), then a line feed:
// the layout of assets/docs/openapi.json.
std::string indented_json(const boost::json::value& value);

}  // namespace reference
