/*
 * Keeps two maps in step: entries by id for lookup and the repeat test, and receipt numbers to ids
 * so the oldest arrival is found without a scan. Admitting never trims, so the window can exceed
 * its capacity until the caller trims it.
 */
#include "main/live_log_window.h"

#include <optional>
#include <string_view>

namespace cli {

namespace {

std::optional<std::uint64_t> unsigned_member(const boost::json::object& entry, std::string_view name) {
    const boost::json::value* value = entry.if_contains(name);
    if (value == nullptr || !value->is_uint64()) return std::nullopt;
    return value->get_uint64();
}

}  // namespace

LiveLogWindow::Verdict LiveLogWindow::admit(const boost::json::value& entry) {
    const auto* object = entry.if_object();
    if (object == nullptr) return Verdict::unnumbered;
    const auto id = unsigned_member(*object, "id");
    if (!id || *id == 0) return Verdict::unnumbered;
    const auto time_ms = unsigned_member(*object, "time_ms");
    const auto held = entries_.find(*id);
    if (held != entries_.end()) {
        // Both times are optionals, so two entries that both lack a time also count as a repeat.
        if (unsigned_member(held->second.entry.as_object(), "time_ms") == time_ms) return Verdict::repeat;
        // The old receipt must go too; left behind, it would later make trim() drop the newer
        // entry of this id.
        arrival_.erase(held->second.received);
        entries_.erase(held);
    }
    // Counting starts at 1, so 0 keeps meaning that nothing was ever stored.
    const std::uint64_t receipt = ++received_;
    entries_.emplace(*id, Slot{entry, receipt});
    arrival_.emplace(receipt, *id);
    return Verdict::stored;
}

void LiveLogWindow::trim() {
    while (entries_.size() > kCapacity) {
        const auto oldest = arrival_.begin();
        // The id is read through `oldest`, so the arrival record has to be erased second.
        entries_.erase(oldest->second);
        arrival_.erase(oldest);
    }
}

// The pointer stays valid until that id is replaced or trimmed.
const boost::json::value* LiveLogWindow::find(std::uint64_t id) const {
    const auto held = entries_.find(id);
    return held == entries_.end() ? nullptr : &held->second.entry;
}

}  // namespace cli
