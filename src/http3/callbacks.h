#pragma once
// The callback tables a connection gives the QUIC layer (quic_callbacks.cpp) and the HTTP/3
// layer (http3_callbacks.cpp); their user data is the Connection.

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <vector>

#include "http/h2_message.h"

namespace http3 {

ngtcp2_callbacks quic_callbacks();
nghttp3_callbacks http3_callbacks();

// Feeds a submitted response's body from its stream's queue of chunks, then its trailers.
nghttp3_data_reader response_body_reader();

// A field list as the HTTP/3 layer takes it (it copies the names and values).
std::vector<nghttp3_nv> name_values(const std::vector<http::H2Field>& fields);

}  // namespace http3
