/*
 * Turns an administration error into its HTTP answer, with the message escaped as JSON.
 */
#include "admin/api_error.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace admin {

http::Response ApiError::into_response() && {
    boost::json::object object;
    // The message is moved out, hence the && qualifier: a named error needs std::move first.
    object["error"] = std::move(message);
    http::Response response;
    response.status = status;
    response.headers.set(http::Token::content_type, "application/json");
    if (status == 429) response.headers.set(http::Token::retry_after, "60");
    response.body = http::Body::from_string(boost::json::serialize(object));
    return response;
}

}  // namespace admin
