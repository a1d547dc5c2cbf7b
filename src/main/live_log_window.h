#pragma once
// The live-log console's local window: the recent entries it received, by request id, for
// `show`, and the test that tells an entry it already has from a new one.
//
// Request ids are taken when a request starts and entries arrive when it ends, so a long
// request arrives after later ones; a restarted server counts from 1 again. An entry is
// therefore a repeat only when the window holds its id with the same "time_ms"; any other entry
// is new, and replaces an older process's entry of that id.

#include <cstddef>
#include <cstdint>
#include <map>

#include <boost/json/value.hpp>

namespace cli {

class LiveLogWindow {
public:
    static constexpr std::size_t kCapacity = 1024;

    enum class Verdict { repeat, stored, unnumbered };

    // Takes the entry in unless it is a repeat. An entry without an unsigned "id" above 0 is
    // neither compared nor stored (`unnumbered`): it is shown but `show` cannot find it.
    Verdict admit(const boost::json::value& entry);
    // Drops the oldest-received entries while more than kCapacity are held.
    void trim();

    const boost::json::value* find(std::uint64_t id) const;
    std::size_t size() const { return entries_.size(); }
    // Whether any entry was ever stored.
    bool seen_any() const { return received_ != 0; }

private:
    struct Slot {
        boost::json::value entry;
        std::uint64_t received = 0;
    };
    std::map<std::uint64_t, Slot> entries_;
    // Receipt number -> id, oldest first.
    std::map<std::uint64_t, std::uint64_t> arrival_;
    std::uint64_t received_ = 0;
};

}  // namespace cli
