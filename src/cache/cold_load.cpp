// The start-up load of the cold index from the files below the cold root.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "cache/cache.h"
#include "cache/cold_fs.h"
#include "cache/plan.h"
#include "http/header_names.h"

namespace cache {

namespace {

namespace fs = std::filesystem;

// Includes the calling thread, so at most three helpers are started.
constexpr std::size_t kLoadThreads = 4;

// The part of a name after its last dot; none for a name whose only dot leads it, and "..".
std::string_view extension(std::string_view name) {
    // For example "ab.json" gives "json" and ".ab.json.tmp" gives "tmp", while ".json" gives
    // nothing.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return name.substr(dot + 1);
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts digits of either case, so "AB" and "ab" can both be shards on a file system that tells
// them apart.
bool shard_name(std::string_view name) {
    return base::valid_utf8(name) && name.size() == 2 && hex_digit(name[0]) && hex_digit(name[1]);
}

bool hex64(std::string_view text) { return text.size() == 64 && std::all_of(text.begin(), text.end(), hex_digit); }

// Only a plain name resolves inside the shard directory.
bool plain_file_name(std::string_view name) {
    // The name comes from the metadata document and is used for reading and deleting. A slash or
    // ".." would lead out of the shard, and a NUL would cut the path short in system calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Refuses control characters except tab; bytes from 0x80 up pass.
bool stored_value(std::string_view value) {
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Gives nothing when opening or reading fails; an empty file gives an empty string.
std::optional<std::string> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st{};
    // The size only serves to reserve memory. The loop below reads until the end, whatever size
    // was reported.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The results of one shard, filled by a single thread. Deletions are only noted here;
// load_cold_startup carries them out after all threads have joined.
struct Found {
    std::vector<ColdEntry> candidates;
    std::vector<fs::path> deletions;
    std::uint64_t unreadable = 0;
};

// One metadata file of a shard: a candidate, a deletion, a count or nothing.
void read_object(const fs::path& shard, const std::string& shard_text, const fs::path& json_path,
                 std::uint64_t revision, std::uint64_t now, Found& found) {
    auto bytes = read_whole(json_path);
    if (!bytes) {
        // Files that cannot be read or parsed are counted and stay on disk.
        ++found.unreadable;
        return;
    }
    auto read = read_cold_file(*bytes);
    if (!read) {
        ++found.unreadable;
        return;
    }
    ColdFile& file = *read;
    const bool plain = plain_file_name(file.body_file);
    const fs::path body_path = shard / file.body_file;
    // Tested before the other members, so an object of another format or revision is cleared away
    // even if the rest would not pass. The body is deleted only if its name is plain.
    if (file.format != kColdFormat || file.revision != revision) {
        found.deletions.push_back(json_path);
        if (plain) found.deletions.push_back(body_path);
        return;
    }
    // From here on a plain return leaves the object out of the index, with its files in place and
    // no error counted.
    const auto key = parse_key_hex(file.key);
    if (!key) return;
    // An object must lie in the shard named by its key's first two digits; the case of the letters
    // does not matter.
    if (!base::iequals_ascii(std::string_view(file.key).substr(0, 2), shard_text)) return;
    const auto base = parse_key_hex(file.base_key);
    if (!base) return;
    if (file.vary.size() > 64) return;
    for (const std::string& name : file.vary) {
        if (!http::is_valid_header_name(name)) return;
    }
    // The binary search below needs sorted names, and the duplicates go with it: b, a, b becomes
    // a, b.
    std::stable_sort(file.vary.begin(), file.vary.end());
    file.vary.erase(std::unique(file.vary.begin(), file.vary.end()), file.vary.end());
    // Compared exactly, so the file name must spell the key in the same case as the document does.
    if (json_path.stem().native() != file.key) return;
    auto headers = std::make_shared<http::Headers>();
    for (const HeaderPair& pair : file.headers) {
        if (!http::is_valid_header_name(pair.name) || !stored_value(pair.value)) return;
        if (!headers->append(std::string_view(pair.name), pair.value)) return;
    }
    if (!plain) return;
    if (content_coded(*headers) && !std::binary_search(file.vary.begin(), file.vary.end(), "accept-encoding")) {
        // Written before coded bodies varied on accept-encoding: any client could get it.
        found.deletions.push_back(json_path);
        found.deletions.push_back(body_path);
        return;
    }
    const auto size = regular_file_size(body_path);
    // A body cut short or overwritten shows up by its size. Of the digest only the form is
    // checked; the body is not read during the load.
    if (!size || *size != file.body_bytes || !hex64(file.body_sha256)) return;

    ColdEntry e;
    e.key = *key;
    e.base_key = *base;
    // The two times are set ahead of the other members because the age is asked for next, and an
    // object whose age comes out as UINT64_MAX is deleted.
    e.stored_at = file.stored_at_ms;
    e.age_at_store_seconds = file.age_at_store_seconds;
    if (e.age_seconds(now) == UINT64_MAX) {
        found.deletions.push_back(json_path);
        found.deletions.push_back(body_path);
        return;
    }
    e.vary = std::move(file.vary);
    e.revision = revision;
    e.scope = std::move(file.scope);
    e.scheme = std::move(file.scheme);
    // Order matters: the fallback reads file.domain, which is moved away on the next line. The
    // target and path below follow the same pattern.
    e.authority = file.authority.empty() ? file.domain : std::move(file.authority);
    e.domain = std::move(file.domain);
    e.target = file.target.empty() ? file.path : std::move(file.target);
    e.path = std::move(file.path);
    e.tags = std::move(file.tags);
    e.created_at = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(file.created_at_ms != 0 ? file.created_at_ms : file.stored_at_ms));
    // Zero stands for a missing member, so the storing time takes its place, as for the creation
    // time above.
    e.last_access = file.last_access_ms != 0 ? file.last_access_ms : file.stored_at_ms;
    e.headers = std::move(headers);
    e.body_path = body_path;
    e.json_path = json_path;
    e.body_bytes = file.body_bytes;
    // hex64 lets both cases through; the index keeps lower case only.
    e.body_sha256 = base::to_lower_ascii(file.body_sha256);
    // Counts both files against the byte budget: a body of 1000 bytes with 300 bytes of metadata
    // makes 1300.
    e.size = base::saturating_add(*size, bytes->size());
    e.resident_age_at_store_seconds = file.resident_age_at_store_seconds;
    e.ttl = file.ttl;
    e.stale_while_revalidate = file.stale_while_revalidate;
    e.stale_if_error = file.stale_if_error;
    e.must_revalidate = file.must_revalidate;
    e.proxy_revalidate = file.proxy_revalidate;
    // An invalid validator is dropped by itself; the object is still loaded without it.
    if (file.origin_etag && http::is_valid_header_value(*file.origin_etag)) e.origin_etag = std::move(file.origin_etag);
    if (file.origin_last_modified && http::is_valid_header_value(*file.origin_last_modified)) {
        e.origin_last_modified = std::move(file.origin_last_modified);
    }
    e.transformed = file.transformed;
    e.skip_compression = file.skip_compression;
    e.requires_revalidation = file.requires_revalidation;
    e.hits = file.hits;
    found.candidates.push_back(std::move(e));
}

// A shard that cannot be opened adds nothing, and an error during the walk keeps what was found
// before it.
void read_shard(const fs::path& shard, std::uint64_t revision, std::uint64_t now, Found& found) {
    std::error_code ec;
    fs::directory_iterator it(shard, ec);
    if (ec) return;
    const std::string shard_text = shard.filename().native();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        // Skips bodies and also leftover ".json.tmp" files, whose extension is "tmp".
        if (extension(name) != "json") continue;
        read_object(shard, shard_text, it->path(), revision, now, found);
    }
}

}  // namespace

// Walks the root for shards, reads them in parallel without a lock, then fills the index in one
// stretch under cold_mutex_. Blocks until all threads have joined and the noted files are deleted.
void Cache::load_cold_startup() {
    const Settings settings = this->settings();
    const auto root = cold_root_for(settings);
    if (!root) return;
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(hot_mutex_);
        // Copied once, so all shards are judged by the same revision, and the hot lock is released
        // long before the cold one is taken.
        revision = hot_.revision;
    }
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (ec) return;
    std::vector<fs::path> shards;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().native();
        std::error_code type_ec;
        // Objects live inside shards, so files with these extensions directly in the root belong
        // to none and are removed. Other files stay.
        if (entry.is_regular_file(type_ec)) {
            const std::string_view ext = extension(name);
            if (ext == "tmp" || ext == "json" || ext == "body") cold_fs::remove_file(entry.path());
            continue;
        }
        // Only real directories are shards: a link could lead outside the cold root.
        if (entry.is_symlink(type_ec) || !entry.is_directory(type_ec)) continue;
        if (shard_name(name)) shards.push_back(entry.path());
    }

    // Shards are read side by side; their results are joined in walk order, so objects with
    // equal access times keep the order of a one-thread walk.
    const std::uint64_t now = now_ms();
    // Sized before any thread starts: each worker writes only to the slot whose index it drew, so
    // no lock is needed.
    std::vector<Found> per_shard(shards.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // Each index is handed out once. Relaxed order is enough, since the joins below make the
        // results visible to this thread.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < shards.size();) {
            read_shard(shards[i], revision, now, per_shard[i]);
        }
    };
    // hardware_concurrency may return 0, hence the max: 8 cores give 3 helpers, while 1 or an
    // unknown number gives none.
    const std::size_t helpers =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), kLoadThreads) - 1;
    std::vector<std::thread> threads;
    // Starts no more helpers than there are shards beyond the one this thread can take: two shards
    // need one helper.
    for (std::size_t i = 0; i < helpers && i + 1 < shards.size(); ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers: this thread reads the rest
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    Found found;
    for (Found& part : per_shard) {
        for (const fs::path& p : part.deletions) cold_fs::remove_file(p);
        counters_.cold_errors.add(part.unreadable);
        if (found.candidates.empty()) {
            found.candidates = std::move(part.candidates);
        } else {
            std::move(part.candidates.begin(), part.candidates.end(), std::back_inserter(found.candidates));
        }
        part = Found{};
    }

    // Oldest access first, so objects used most recently are placed last and earlier ones give way
    // when room runs out.
    std::stable_sort(found.candidates.begin(), found.candidates.end(),
                     [](const ColdEntry& a, const ColdEntry& b) { return a.last_access < b.last_access; });
    std::vector<fs::path> deletions;
    // Only collects the paths; the files are deleted after the lock is released.
    const auto drop = [&](ColdEntry&& e) {
        deletions.push_back(std::move(e.json_path));
        deletions.push_back(std::move(e.body_path));
    };
    {
        std::lock_guard lock(cold_mutex_);
        for (ColdEntry& candidate : found.candidates) {
            // Such an object could not fit even in an empty tier, and trying would first evict
            // everything else.
            if (candidate.size > settings.cold_max_bytes) {
                drop(std::move(candidate));
                continue;
            }
            // Variants that cannot stand beside the candidate give way to it, as it was accessed
            // no earlier than the ones loaded before it.
            for (const Key& k : incompatible_cold_variants(cold_, candidate.base_key, candidate.vary)) {
                if (auto old = cold_.remove(k)) drop(std::move(*old));
            }
            // Makes room before placing: with a limit of 1000 bytes and a candidate of 200,
            // entries go until at most 800 remain.
            while (!cold_.lru.empty() &&
                   (cold_.entries.size() >= settings.cold_max_entries ||
                    base::saturating_add(cold_.bytes, candidate.size) > settings.cold_max_bytes)) {
                // Copied, because remove takes away the very node the key would refer to.
                const Key victim = cold_.lru.begin()->second;
                if (auto old = cold_.remove(victim)) drop(std::move(*old));
            }
            // Copied before the candidate is moved from in the call to place.
            const Key key = candidate.key;
            // A second file of the same key (another shard spelling) replaces the first.
            if (auto old = cold_.remove(key)) drop(std::move(*old));
            ColdEntry& placed = cold_.place(key, std::move(candidate));
            placed.created_sequence = placed.sequence;
        }
    }
    // Runs without the lock, so slow deletions do not hold up users of the index.
    for (const fs::path& p : deletions) cold_fs::remove_file(p);
}

}  // namespace cache
