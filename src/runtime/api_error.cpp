/*
 * Turns an administration error into a finished HTTP answer, consuming the error: its message is
 * moved into the JSON body and is spent afterwards.
 */
#include "runtime/api_error.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace runtime {

ApiResponse ApiError::into_response() && {
    boost::json::object object;
    object["error"] = std::move(message);
    ApiResponse response;
    response.status = status;
    response.body = boost::json::serialize(object);
    response.headers.emplace_back("content-type", "application/json");
    if (status == 429) response.headers.emplace_back("retry-after", "60");
    return response;
}

}  // namespace runtime
