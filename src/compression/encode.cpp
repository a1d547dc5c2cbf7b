/*
 * Settles the headers before the body is moved into its encoder, because worth_compressing judges
 * the plain body by its exact size.
 */
#include "compression/encode.h"

namespace compression {

void encode(http::Response& response, Coding coding, const Settings& settings) {
    if (!worth_compressing(response.headers, response.body.size_hint().exact(), settings)) return;
    add_vary_accept_encoding(response.headers);
    if (coding == Coding::identity) return;
    mark_encoded(response.headers, coding);
    response.body = encoded(std::move(response.body), coding);
}

}  // namespace compression
