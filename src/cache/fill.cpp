// Fills and request collapsing.
#include "cache/fill.h"

#include "cache/cache.h"
#include "http/header_names.h"
#include "model/compression/policy.h"
#include "transform/records.h"

namespace cache {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFirstBuffer = 65'536;

}  // namespace

// Bigger fills take more of the shared permits, so fewer of them run at once. The bounds are
// inclusive: 4 MiB takes 1 permit, 5 MiB takes 2, 64 MiB takes 4 and anything larger 8.
std::size_t fill_permits_for(std::uint64_t expected) {
    if (expected <= 4 * kMiB) return 1;
    if (expected <= 16 * kMiB) return 2;
    if (expected <= 64 * kMiB) return 4;
    return 8;
}

// --- Guards

FillLeaderGuard& FillLeaderGuard::operator=(FillLeaderGuard&& other) noexcept {
    if (this != &other) {
        // The claim held so far is given up before the new one is taken over; otherwise its
        // waiters would sit until their deadlines. The self check above keeps an assignment to
        // itself from ending its own claim.
        release();
        cache_ = std::move(other.cache_);
        finished_ = std::move(other.finished_);
        base_key_ = other.base_key_;
        fill_id_ = other.fill_id_;
    }
    return *this;
}

// finished_ doubles as the mark of a held claim: it is moved out here, so a second call does
// nothing. The flight leaves the map before the waiters are woken, so one that claims again does
// not find the finished flight. Waiters are notified even when the cache itself is gone.
void FillLeaderGuard::release() {
    if (!finished_) return;
    if (auto c = cache_.lock()) c->release_flight(base_key_, fill_id_);
    cache_.reset();
    std::shared_ptr<base::Broadcast> finished = std::move(finished_);
    finished->notify();
}

void Cache::release_flight(const Key& base_key, std::uint64_t fill_id) {
    std::lock_guard lock(flights_mutex_);
    auto it = flights_.find(base_key);
    // The id must match as well as the key, so that a late release leaves a newer flight under the
    // same key in place.
    if (it != flights_.end() && it->second->fill_id == fill_id) flights_.erase(it);
}

// The guard holds the cache weakly, so a waiting request does not keep it alive. The destructor
// takes back the one added here.
CollapseWaiterGuard::CollapseWaiterGuard(std::weak_ptr<Cache> cache) : cache_(std::move(cache)) {
    if (auto c = cache_.lock()) c->counters_.collapse_waiters.add(1);
}

CollapseWaiterGuard::~CollapseWaiterGuard() {
    if (auto c = cache_.lock()) c->counters_.collapse_waiters.sub(1);
}

FillGauge::FillGauge(std::weak_ptr<Cache> cache, std::uint64_t bytes) : cache_(std::move(cache)), bytes_(bytes) {
    if (auto c = cache_.lock()) c->counters_.fill_bytes_active.add(bytes_);
}

FillGauge::~FillGauge() {
    // bytes_ sums the starting amount and each later growth, so one subtraction balances them all:
    // 65536 at the start and 65536 grown give back 131072.
    if (bytes_ == 0) return;
    if (auto c = cache_.lock()) c->counters_.fill_bytes_active.sub(bytes_);
}

void FillGauge::grow(std::uint64_t bytes) {
    bytes_ += bytes;
    if (auto c = cache_.lock()) c->counters_.fill_bytes_active.add(bytes);
}

// --- Claims

asio::awaitable<FillClaim> Cache::claim_fill(Ticket ticket, Settings settings) {
    if (!settings.collapse_enabled) co_return FillClaim{};
    std::shared_ptr<FillFlight> flight;
    {
        // The lookup and the insertion share one lock, so of several requests for a key just one
        // becomes leader. The block ends before the co_await below, so the mutex is not held while
        // waiting.
        std::lock_guard lock(flights_mutex_);
        auto it = flights_.find(ticket->base_key);
        if (it != flights_.end()) {
            // The shared pointer keeps the flight and its broadcast alive after the leader has
            // removed it from the map.
            flight = it->second;
        } else {
            auto created = std::make_shared<FillFlight>();
            created->scope = ticket->scope;
            created->scheme = ticket->scheme;
            created->authority = ticket->authority;
            created->target = ticket->target;
            created->finished = base::Broadcast::create();
            created->fill_id = next_fill_id_.fetch_add(1, std::memory_order_relaxed) + 1;
            flights_.emplace(ticket->base_key, created);
            FillClaim claim;
            claim.kind = FillClaim::Kind::leader;
            claim.leader.emplace(weak_from_this(), created->finished, ticket->base_key, created->fill_id);
            co_return claim;
        }
    }
    // Counts this request as waiting. As a scoped object it is also taken back when the coroutine
    // is destroyed or throws during the wait.
    std::optional<CollapseWaiterGuard> waiter(std::in_place, weak_from_this());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.collapse_wait_timeout_ms);
    bool resolved = flight->finished->notified();
    if (!resolved) resolved = co_await flight->finished->wait_until(deadline);
    waiter.reset();
    // Resolved means only that the leader let go of its claim, which it also does after a failed
    // or abandoned fill. The caller cannot take it as proof that an object was stored.
    if (resolved) {
        counters_.collapsed_fills.add();
        co_return FillClaim{FillClaim::Kind::resolved, std::nullopt};
    }
    counters_.collapse_timeouts.add();
    co_return FillClaim{FillClaim::Kind::timed_out, std::nullopt};
}

bool Cache::passes(const Key& base_key) const { return passes_.passes(base_key, PassMemory::Clock::now()); }

// A key passes only while nothing is stored under it, in either tier. The stores end the pass of
// every key they place an object under; a mark that an object placed meanwhile did not see is
// taken back here, once both tiers have been looked at again.
void Cache::remember_pass(const Key& base_key) {
    const PassMemory::Clock::time_point now = PassMemory::Clock::now();
    if (passes_.renew(base_key, now)) return;
    if (stores_any(base_key)) return;
    passes_.remember(base_key, now);
    if (stores_any(base_key)) passes_.forget(base_key);
}

// The two locks are taken one after the other and not together, so this call sets no lock order
// between the tiers.
bool Cache::stores_any(const Key& base_key) const {
    {
        std::lock_guard lock(hot_mutex_);
        if (hot_.variants.contains(base_key)) return true;
    }
    std::lock_guard lock(cold_mutex_);
    return cold_.variants.contains(base_key);
}

void Cache::forget_pass(const Key& base_key) { passes_.forget(base_key); }

// Counts permits in use, not fills: a single 20 MiB fill adds 4. The min keeps the subtraction
// from wrapping.
std::size_t Cache::fills_active() const { return kFillPermits - std::min(kFillPermits, fill_permits_->available()); }

// --- Wrapping

http::Response Cache::wrap_with_fill(http::Response response, Ticket ticket, Plan plan, const Settings& settings,
                                     std::optional<FillLeaderGuard> leader) {
    // A body of unknown length is budgeted as the largest object allowed.
    const std::uint64_t expected = plan.content_length.value_or(settings.max_object_bytes);
    auto permits = fill_permits_->try_acquire(fill_permits_for(expected));
    // Without permits the response goes out unwrapped and is just not stored. The leader guard was
    // passed by value and ends with this call, so it is not carried into a fill.
    if (!permits) {
        counters_.rejected_fills.add();
        return response;
    }
    std::optional<std::string> etag, last_modified;
    // When the extension is present its values win outright; the headers are not consulted even
    // for a validator it lacks.
    if (const auto* v = response.extensions.get<transform::OriginValidators>()) {
        etag = v->etag;
        last_modified = v->last_modified;
    } else {
        if (auto e = response.headers.get(http::Token::etag)) etag = std::string(*e);
        if (auto lm = response.headers.get(http::Token::last_modified)) last_modified = std::string(*lm);
    }
    const bool skip = response.extensions.contains<compression::Skip>();
    const bool transformed = response.extensions.contains<transform::Applied>();
    // The head is copied because the response still goes to the client. Permits and leader guard
    // move in and last as long as the candidate. The first buffer is capped whatever length is
    // announced: 10 MiB expected reserves 65536 bytes, 500 expected reserves 500.
    auto candidate =
        std::make_unique<Candidate>(weak_from_this(), std::move(ticket), std::move(plan), response.headers,
                                    std::move(etag), std::move(last_modified), transformed, skip,
                                    std::min(expected, kFirstBuffer), settings, std::move(*permits), std::move(leader));
    // From here the client's own reading drives the fill: each frame it pulls through FillBody is
    // also fed to the candidate.
    response.body = http::Body::from_source(std::make_unique<FillBody>(std::move(response.body), std::move(candidate)));
    return response;
}

// --- The candidate

Candidate::Candidate(std::weak_ptr<Cache> cache, Ticket ticket, Plan plan, http::Headers head,
                     std::optional<std::string> etag, std::optional<std::string> last_modified, bool transformed,
                     bool skip_compression, std::uint64_t capacity, Settings settings, base::Semaphore::Permit permits,
                     std::optional<FillLeaderGuard> leader)
    : cache_(std::move(cache)),
      ticket_(std::move(ticket)),
      plan_(std::move(plan)),
      head_(std::move(head)),
      etag_(std::move(etag)),
      last_modified_(std::move(last_modified)),
      transformed_(transformed),
      skip_compression_(skip_compression),
      buffer_(std::make_shared<std::string>()),
      gauge_(cache_, capacity),
      settings_(std::move(settings)),
      permits_(std::move(permits)),
      leader_(std::move(leader)) {
    // gauge_ was charged with this same capacity, so append() reports only growth beyond it.
    buffer_->reserve(static_cast<std::size_t>(capacity));
}

bool Candidate::append(std::string_view bytes) {
    const std::uint64_t size = buffer_->size();
    // The first test keeps the subtraction in the second from wrapping, and no sum can overflow.
    // With a limit of 100 and 90 bytes held, 10 more fit and 11 are refused.
    if (bytes.size() > settings_.max_object_bytes || size > settings_.max_object_bytes - bytes.size()) {
        abandon(Reason::object_too_large);
        return false;
    }
    const std::uint64_t before = buffer_->capacity();
    buffer_->append(bytes);
    // The gauge follows the memory reserved, not the bytes received, so an append that fits the
    // buffer adds nothing.
    if (buffer_->capacity() > before) gauge_.grow(buffer_->capacity() - before);
    return true;
}

// Only records the reason and counts the rejection. The buffer, permits and leader claim are freed
// when the caller destroys the candidate, so each call must be followed by that.
void Candidate::abandon(Reason reason) {
    if (auto c = cache_.lock()) {
        c->record_reason(ticket_->scope, ticket_->domain, reason);
        c->counters_.rejected_fills.add();
    }
}

void Candidate::finish() {
    auto c = cache_.lock();
    if (!c) return;
    // Keeps a cut-off body out of the cache: 80 bytes received for an announced 100 are refused.
    // Without an announced length there is nothing to compare, and any size is accepted.
    if (plan_.content_length && *plan_.content_length != buffer_->size()) {
        abandon(transformed_ ? Reason::transform_length_mismatch : Reason::fill_incomplete);
        return;
    }
    prepare_stored_head(head_);
    Entry e;
    // Tags and size are taken while head_ and buffer_ are still whole; both are moved into the
    // entry below, so finish() can run only once. The size counts the buffer's capacity: 70000
    // bytes in a buffer of 131072 are accounted as 131072.
    e.tags = cache_tags(head_);
    e.size = accounted_size(std::max<std::uint64_t>(buffer_->capacity(), buffer_->size()), head_, ticket_->scope,
                            ticket_->scheme, ticket_->authority, ticket_->domain, ticket_->target, e.tags);
    e.headers = std::make_shared<const http::Headers>(std::move(head_));
    e.vary = plan_.vary;
    e.base_key = ticket_->base_key;
    e.scope = ticket_->scope;
    e.scheme = ticket_->scheme;
    e.authority = ticket_->authority;
    e.domain = ticket_->domain;
    e.path = ticket_->path;
    e.target = ticket_->target;
    e.created_at = ticket_->issued_at;
    e.body = std::move(buffer_);
    e.ttl = plan_.ttl;
    e.stale_while_revalidate = plan_.stale_while_revalidate;
    e.stale_if_error = plan_.stale_if_error;
    e.must_revalidate = plan_.must_revalidate;
    e.proxy_revalidate = plan_.proxy_revalidate;
    e.requires_revalidation = plan_.requires_revalidation;
    e.transformed = transformed_;
    e.skip_compression = skip_compression_;
    e.origin_etag = std::move(etag_);
    e.origin_last_modified = std::move(last_modified_);
    e.age_at_store = plan_.age_at_store;
    // age_at_store was worked out at planned_at, so the age must run from there and include the
    // download: 5 seconds old when planned plus 10 seconds of transfer is 15. Residence starts
    // only now.
    e.stored_instant = plan_.planned_at;
    e.resident_since = e.last_access = std::chrono::steady_clock::now();
    // The candidate still holds its leader claim during this call, so waiters are woken after it
    // returns and not before.
    c->insert_inner(ticket_, std::move(e), settings_, true);
}

// --- The body

FillBody::FillBody(http::Body origin, std::unique_ptr<Candidate> candidate)
    : origin_(std::move(origin)), candidate_(std::move(candidate)) {}

FillBody::~FillBody() {
    // The reader left before the end of the body, so what was collected is incomplete and must not
    // be stored.
    if (!finished_ && candidate_) candidate_->abandon(Reason::fill_incomplete);
    candidate_.reset();
    if (origin_reports_) {
        // origin_ is a member and is destroyed after this body has run, so it must stop reporting
        // to this object first.
        if (http::BodySource* s = origin_.source()) s->watch_frames(nullptr);
    }
}

bool FillBody::watch_frames(http::FrameWatch* watch) {
    http::BodySource* source = origin_.source();
    if (source == nullptr) return false;
    // Removing the watcher leaves the origin reporting to this object, which still has to feed the
    // candidate.
    if (watch == nullptr) {
        http::ReportingSource::watch_frames(nullptr);
        return true;
    }
    // Puts this object between the origin and the watcher, so frames pass through feed() on their
    // way. It registers with the origin once; later calls only change the watcher.
    if (!origin_reports_) origin_reports_ = source->watch_frames(this);
    if (!origin_reports_) return false;
    http::ReportingSource::watch_frames(watch);
    return true;
}

void FillBody::feed(const base::Result<http::Frame>& frame) {
    // After the end has been seen by way of is_end_stream() below, the origin may still deliver
    // its end frame. This keeps it from being handled twice.
    if (finished_) return;
    if (!frame) {
        finished_ = true;
        if (candidate_) {
            candidate_->abandon(Reason::fill_incomplete);
            candidate_.reset();
        }
        return;
    }
    switch (frame->kind) {
        case http::Frame::Kind::data:
            // append() has already recorded why it refused. Dropping the candidate frees its
            // permits and claim at once, while the client goes on receiving the body.
            if (candidate_ && !candidate_->append(frame->data)) candidate_.reset();
            break;
        case http::Frame::Kind::trailers:
            // A response with trailers is not stored, but its remaining frames still reach the
            // client.
            if (candidate_) {
                candidate_->abandon(Reason::fill_incomplete);
                candidate_.reset();
            }
            break;
        case http::Frame::Kind::end:
            finished_ = true;
            if (candidate_) {
                // Moving it to a local empties candidate_ before the insert and destroys the
                // candidate right after, which ends the leader claim.
                std::unique_ptr<Candidate> done = std::move(candidate_);
                done->finish();
            }
            return;
    }
    // The last data frame can already end the stream, and a reader that sees this may not ask for
    // an end frame. Storing here keeps the destructor from counting a whole body as incomplete.
    if (origin_.is_end_stream()) {
        finished_ = true;
        if (candidate_) {
            std::unique_ptr<Candidate> done = std::move(candidate_);
            done->finish();
        }
    }
}

std::optional<base::Result<http::Frame>> FillBody::poll() {
    std::optional<base::Result<http::Frame>> frame = origin_.poll();
    // An empty answer means that no frame is ready yet, not that the body has ended.
    if (frame) feed(*frame);
    return frame;
}

asio::awaitable<base::Result<http::Frame>> FillBody::next() {
    // A frame that is ready is answered without starting a coroutine, and poll() has already fed
    // it.
    if (std::optional<base::Result<http::Frame>> polled = poll()) return http::ready(std::move(*polled));
    // The origin reports to yielded(): no coroutine of ours.
    if (origin_reports_) return origin_.next();
    return next_here();
}

asio::awaitable<base::Result<http::Frame>> FillBody::next_here() {
    base::Result<http::Frame> frame = co_await origin_.next();
    // The candidate must read the frame before the next line moves it away.
    feed(frame);
    co_return reported(std::move(frame));
}

asio::cancellation_slot FillBody::waiting(const asio::any_io_executor& executor, asio::cancellation_state caller) {
    return http::ReportingSource::waiting(executor, caller);
}

void FillBody::yielded(base::Result<http::Frame>& frame) {
    // Fed before the watcher is told, because the watcher gets a mutable reference and may take
    // the frame's contents.
    feed(frame);
    if (http::FrameWatch* w = watch()) w->yielded(frame);
}

}  // namespace cache
