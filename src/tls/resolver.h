#pragma once
// Which certificate a handshake presents: the SNI resolver of a configuration revision, and the
// fixed source of the administration listener. Both are immutable and called concurrently from
// every handshake without a lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tls/pair.h"

namespace tls {

class CertificateSource {
public:
    virtual ~CertificateSource() = default;
    // The pair for a ClientHello's server name (nothing when it carries none). Never fails.
    virtual std::shared_ptr<const LoadedPair> resolve(std::optional<std::string_view> server_name) const = 0;
    // "Resolver { names: [...], fallback: ... }" or "Fixed(...)".
    virtual std::string debug_text() const = 0;
};

class Resolver final : public CertificateSource {
public:
    // `names`: normalised host patterns (exact names and "*." patterns) with their pairs.
    Resolver(std::unordered_map<std::string, std::shared_ptr<const LoadedPair>> names,
             std::shared_ptr<const LoadedPair> fallback);

    // The exact name, then wildcard candidates dropping one leading label at a time down to two
    // labels, then the fallback. An invalid name gets the fallback.
    std::shared_ptr<const LoadedPair> resolve(std::optional<std::string_view> server_name) const override;
    std::string debug_text() const override;

    // Every pattern with its pair (sorted by pattern), and the fallback.
    std::vector<std::pair<std::string, std::shared_ptr<const LoadedPair>>> entries() const;
    const std::shared_ptr<const LoadedPair>& fallback() const { return fallback_; }

private:
    std::unordered_map<std::string, std::shared_ptr<const LoadedPair>> names_;
    std::shared_ptr<const LoadedPair> fallback_;
};

// The administration listener's source: one pair for every handshake.
class FixedResolver final : public CertificateSource {
public:
    explicit FixedResolver(std::shared_ptr<const LoadedPair> pair) : pair_(std::move(pair)) {}
    std::shared_ptr<const LoadedPair> resolve(std::optional<std::string_view>) const override { return pair_; }
    std::string debug_text() const override;

private:
    std::shared_ptr<const LoadedPair> pair_;
};

}  // namespace tls
