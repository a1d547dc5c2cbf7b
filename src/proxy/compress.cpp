/*
 * Hands the response, coding and settings unchanged to the compression module; the encoder itself
 * holds no state.
 */
#include "proxy/compress.h"

#include "compression/encode.h"

namespace proxy {

void CompressionEncoder::encode(http::Response& response, compression::Coding coding,
                                const compression::Settings& settings) const {
    compression::encode(response, coding, settings);
}

}  // namespace proxy
