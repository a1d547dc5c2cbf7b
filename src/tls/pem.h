#pragma once
// The one PEM reader of the certificate store: walks a text section by section ("-----BEGIN
// <label>-----" ... "-----END <label>-----"), yielding each label with its decoded DER bytes.
// Text outside sections is ignored. The decoded bytes live in a wiping buffer, since a section
// may hold a private key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace tls {

struct PemSection {
    std::string label;
    base::SecretBuffer der;
};

class PemReader {
public:
    explicit PemReader(std::span<const std::uint8_t> text) : text_(text) {}

    // The next section, nothing at the end of the text, or an error for a malformed section
    // (no end line, an end line of another label, bad Base64). After an error the reader stops.
    base::Result<std::optional<PemSection>> next();

private:
    std::span<const std::uint8_t> text_;
    std::size_t position_ = 0;
};

inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";

}  // namespace tls
