// Test-only: writes cold objects through the real writer without end and prints each target
// once it is indexed. The crash test kills it at random moments.
//
//   cold_crash_writer <data directory> <round>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.h"
#include "cache/cache.h"
#include "cold_crash_objects.h"

namespace {

// The parameters are taken by value so that they live in the coroutine's frame. A reference to the
// root string would dangle, as main builds it as a temporary.
boost::asio::awaitable<void> write_forever(std::shared_ptr<cache::Cache> cache, std::string root, int round) {
    for (int i = 0;; ++i) {
        const std::string target = cold_crash::target(round, i);
        auto ticket = cache->ticket_scoped(cold_crash::kRevision, "site", "http", "example.com", target, {});
        if (!ticket) std::abort();
        cache::ColdDraft draft;
        draft.key = (*ticket)->base_key;
        draft.root = root;
        draft.revision = cold_crash::kRevision;
        draft.entry = cold_crash::entry(*ticket, cold_crash::body(target));
        co_await cache->persist_cold_inner(std::move(draft));
        // The index is emptied at the end of each turn, so a count above zero means that this very
        // write was indexed.
        if (cache->cold_entries() > 0) {
            std::printf("%s\n", target.c_str());
            // Output to a pipe is buffered, and a line still in the buffer would be lost with
            // SIGKILL.
            std::fflush(stdout);
        }
        cache->discard_storage_key((*ticket)->base_key);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    base::BlockingPool pool(2);
    cache::Settings settings;
    settings.cold_enabled = true;
    auto cache = cache::Cache::create(cold_crash::kRevision, std::string(argv[1]), settings, pool);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, write_forever(cache, std::string(argv[1]) + "/" + settings.cold_path, std::atoi(argv[2])),
                          boost::asio::detached);
    // The write loop has no exit of its own, so a normal run ends here by the kill.
    io.run();
    return 0;
}
