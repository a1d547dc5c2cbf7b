#pragma once
// Makes a renewed pair live: checks the adapter's reply against the renewed certificate,
// validates the staged pair and publishes a revision whose record names it, as
// "system:certificate-renewal", retrying a revision conflict (three attempts in all). The record
// must still be the one the renewal started from; an administrator's change made meanwhile is
// never overwritten.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "acme/code.h"
#include "acme/host.h"
#include "model/tls/settings.h"

namespace acme {

inline constexpr std::string_view kRenewalActor = "system:certificate-renewal";

// Success, or why the pair was not deployed.
asio::awaitable<std::expected<void, Code>> deploy_renewal(std::shared_ptr<Host> host, tls::Certificate started,
                                                          boost::json::value reply, bool automatic);

}  // namespace acme
