#pragma once
// The backend exchange of a routed request: the member is chosen and leased, the request is
// rebuilt for it and sent under the response-header deadline, replay-safe requests are retried
// on other members, failures become the fixed 502/503/504 answers, and a backend response gets
// the header rules, the affinity cookie and the backend markers.

#include <memory>
#include <span>

#include "balance/pool.h"
#include "proxy/body/exchange.h"
#include "proxy/services.h"

namespace proxy {

// Makes a balance lease the exchange record's accounting handle: body bytes and body failures of
// the exchange go to the member.
class MemberLease final : public body::Lease {
public:
    explicit MemberLease(std::shared_ptr<balance::Lease> lease) : lease_(std::move(lease)) {}
    void add_bytes_in(std::uint64_t bytes) override;
    void add_bytes_out(std::uint64_t bytes) override;
    void error_detail(balance::Failure kind, std::string_view detail, body::Clock::duration elapsed) override;
    std::string backend_id() const override;

private:
    std::shared_ptr<balance::Lease> lease_;
};

// Whether a failed or refused attempt may be sent again to another member.
struct ReplayFacts {
    bool route_names_member = false;
    bool admin_plane = false;
    bool websocket = false;
    bool empty_body = false;  // the size hint says exactly 0 bytes
    http::MethodKind method = http::MethodKind::get;
    bool has_pool = false;
    std::uint8_t max_retries = 0;
};
bool replay_safe(const ReplayFacts& facts);

// The stage the serving process plugs into the pipeline.
std::shared_ptr<BackendStage> make_backend_stage();

}  // namespace proxy
