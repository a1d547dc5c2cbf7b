#pragma once
// The response compression layer of the observation step, over the streaming encoders of the
// compression module.

#include "proxy/services.h"

namespace proxy {

class CompressionEncoder final : public ResponseEncoder {
public:
    void encode(http::Response& response, compression::Coding coding,
                const compression::Settings& settings) const override;
};

}  // namespace proxy
