/*
 * Pins down how base::files prepares a private data directory, locks it for one process, and
 * creates, checks or removes the database files inside it. Table tests build one file system state
 * per case in a fresh TempDir, call the function, and compare the whole error chain, where an
 * empty chain stands for success. The lock tests hold real handles and fork children to see who is
 * refused and when the lock comes free. Several cases give files to another user with chown, so
 * the suite needs root. Expected system messages come from strerror, so they follow the platform's
 * wording.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUid = 65534;  // "nobody": tests run as root, so ownership is set with chown

// Owns a unique directory for one test and deletes it, with its content, at the end of the scope.
// Declare it before the locks that live inside: locals are destroyed in reverse order, so those
// then close before the tree is removed.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zg-files-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner access is restored first, because a root left without write permission could not
        // be emptied by an ordinary user. The error_code overloads keep a failed cleanup from
        // throwing out of the destructor.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads the mode with lstat, so a symlink reports its own mode and not its target's. The mask
// 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits. If lstat
// fails, the test records a failure and goes on with 0, as st starts zeroed.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// chmod sets the exact mode because the one given to mkdir is reduced by the umask: with 022, a
// request for 0770 would give 0750. A failed ASSERT leaves this helper but not the test that
// called it.
void make_dir(const fs::path& p, mode_t mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

void make_file(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "x";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Flattens a result to its messages, outermost first, so that one comparison covers both outcomes:
// a success gives an empty list, which cannot equal a list with an expected error.
template <typename T>
std::vector<std::string> chain(const base::Result<T>& result) {
    if (result) return {};
    return result.error().chain();
}

std::string os_text(int code) { return std::strerror(code); }

// The umask can be read only by setting it, so it is set to 022 and put back at once. It belongs
// to the whole process: a file another thread creates between the two calls could get the wrong
// mode.
mode_t current_umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// ---- prepare_directory ----------------------------------------------------------------------

struct DirectoryCase {
    const char* name;
    // Builds the case under `root`, returns the path handed to the guard.
    std::function<fs::path(const fs::path& root)> setup;
    // Expected error chain given the path; empty means success.
    std::function<std::vector<std::string>(const fs::path& path)> expected;
    std::optional<mode_t> mode_after;  // mode of the path afterwards, when it is a directory
};

std::vector<std::string> ok(const fs::path&) { return {}; }
std::vector<std::string> not_private(const fs::path& p) {
    return {"data directory must be private: chmod 700 " + p.string()};
}
// Expected for a regular file as well as for a symlink: both cases below share this text, and the
// chain has no second entry.
std::vector<std::string> not_a_directory(const fs::path&) { return {"data directory must not be a symlink"}; }

TEST(PrepareDirectory, Cases) {
    const DirectoryCase cases[] = {
        {"missing is created private", [](const fs::path& r) { return r / "data"; }, ok, 0700},
        {"private 0700 passes",
         [](const fs::path& r) {
             make_dir(r / "d", 0700);
             return r / "d";
         },
         ok, 0700},
        {"owner bits are not inspected (0500)",
         [](const fs::path& r) {
             make_dir(r / "d", 0500);
             return r / "d";
         },
         ok, 0500},
        {"group bits refused and left unchanged",
         [](const fs::path& r) {
             make_dir(r / "d", 0750);
             return r / "d";
         },
         not_private, 0750},
        {"other bits refused",
         [](const fs::path& r) {
             make_dir(r / "d", 0701);
             return r / "d";
         },
         not_private, 0701},
        {"owned by another user but private passes (owner is not inspected)",
         [](const fs::path& r) {
             make_dir(r / "d", 0700);
             EXPECT_EQ(::chown((r / "d").c_str(), kOtherUid, kOtherUid), 0);
             return r / "d";
         },
         ok, 0700},
        {"owned by another user and open to group is refused",
         [](const fs::path& r) {
             make_dir(r / "d", 0770);
             EXPECT_EQ(::chown((r / "d").c_str(), kOtherUid, kOtherUid), 0);
             return r / "d";
         },
         not_private, 0770},
        {"symlink to a private directory",
         [](const fs::path& r) {
             make_dir(r / "real", 0700);
             fs::create_directory_symlink(r / "real", r / "link");
             return r / "link";
         },
         not_a_directory, std::nullopt},
        {"regular file",
         [](const fs::path& r) {
             make_file(r / "file", 0600);
             return r / "file";
         },
         not_a_directory, std::nullopt},
        {"path below a regular file cannot be created",
         [](const fs::path& r) {
             make_file(r / "file", 0600);
             return r / "file" / "data";
         },
         [](const fs::path&) { return std::vector<std::string>{"cannot create data directory", os_text(ENOTDIR)}; },
         std::nullopt},
        {"dangling symlink counts as absent and cannot be created",
         [](const fs::path& r) {
             // mkdir does not follow a link in the last part of a path: the name itself exists, so
             // the error is EEXIST and the target stays uncreated.
             fs::create_symlink(r / "nowhere", r / "link");
             return r / "link";
         },
         [](const fs::path&) { return std::vector<std::string>{"cannot create data directory", os_text(EEXIST)}; },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case lets them reuse names such as d and link. The mode is checked
        // after refusals too, which shows that a rejected directory is not repaired: 0750 is still
        // 0750 afterwards.
        TempDir root;
        const fs::path path = c.setup(root.path());
        EXPECT_EQ(chain(base::files::prepare_directory(path)), c.expected(path));
        if (c.mode_after) {
            EXPECT_EQ(mode_of(path), *c.mode_after);
        }
    }
}

TEST(PrepareDirectory, MissingParentsGetDefaultModesAndOnlyTheDirectoryIs0700) {
    TempDir root;
    const fs::path path = root.path() / "a" / "b" / "data";
    ASSERT_TRUE(base::files::prepare_directory(path));
    EXPECT_EQ(mode_of(path), 0700);
    EXPECT_EQ(mode_of(root.path() / "a"), 0777 & ~current_umask());
    EXPECT_EQ(mode_of(root.path() / "a" / "b"), 0777 & ~current_umask());
}

TEST(PrepareDirectory, MessageQuotesThePathAsGiven) {
    TempDir root;
    make_dir(root.path() / "d", 0755);
    // The dot and the empty last part give a path like root/./d/, and the message must repeat it
    // unnormalised. Mode 0755 triggers the refusal through its group and other bits.
    const fs::path given = root.path() / "." / "d" / "";
    auto status = base::files::prepare_directory(given);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "data directory must be private: chmod 700 " + given.string());
}

// ---- lock_directory -------------------------------------------------------------------------

constexpr const char* kOwned = "another ZelGate process already owns this data directory";

// The lock belongs to the open handle and not to the process, so even the same process is refused
// a second one. Traditional fcntl record locks would not behave this way, as they do not conflict
// within a process. Releasing the handle is what frees the directory: the process.lock file stays,
// so its presence says nothing about ownership.
TEST(LockDirectory, SecondHandleInTheSameProcessIsRefusedUntilTheFirstCloses) {
    TempDir root;
    auto first = base::files::lock_directory(root.path());
    ASSERT_TRUE(first) << first.error().joined();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(mode_of(root.path() / "process.lock"), 0600);

    auto second = base::files::lock_directory(root.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain(), (std::vector<std::string>{kOwned, os_text(EWOULDBLOCK)}));

    first->release();
    auto third = base::files::lock_directory(root.path());
    EXPECT_TRUE(third) << third.error().joined();
    EXPECT_TRUE(fs::exists(root.path() / "process.lock"));  // left in place
}

TEST(LockDirectory, MovedHandleKeepsTheLock) {
    TempDir root;
    base::files::DirectoryLock kept;
    {
        auto lock = base::files::lock_directory(root.path());
        ASSERT_TRUE(lock);
        // The moved-from handle is destroyed at the end of this block and must not release the
        // lock on its way out; kept carries it until the test ends.
        kept = std::move(*lock);
    }
    EXPECT_FALSE(base::files::lock_directory(root.path()));
}

// Runs fn in a child process and answers its exit status.
int in_child(const std::function<bool()>& fn) {
    const pid_t pid = ::fork();
    // _exit skips destructors and exit handlers, so the child does not delete the parent's TempDir
    // or go on running the test program. A true result maps to status 0.
    if (pid == 0) ::_exit(fn() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockDirectory, AnotherProcessIsRefusedWhileTheOwnerRuns) {
    TempDir root;
    auto lock = base::files::lock_directory(root.path());
    ASSERT_TRUE(lock);
    // The child inherits the parent's open descriptors through fork but asks for a handle of its
    // own, and that is refused. Its exit closes the inherited copies, which must not free the
    // parent's lock.
    const int child = in_child([&] {
        auto attempt = base::files::lock_directory(root.path());
        return !attempt && attempt.error().message() == kOwned;
    });
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(lock->held());

    lock->release();
    EXPECT_EQ(in_child([&] { return bool(base::files::lock_directory(root.path())); }), 0);
}

TEST(LockDirectory, LockFileThatIsASymlinkIsRefusedWithTheSystemError) {
    TempDir root;
    // The target is a private regular file, so the link itself is the sole reason for the refusal.
    // ELOOP is what open reports when O_NOFOLLOW meets a symlink.
    make_file(root.path() / "target", 0600);
    fs::create_symlink(root.path() / "target", root.path() / "process.lock");
    auto lock = base::files::lock_directory(root.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().chain(), std::vector<std::string>{os_text(ELOOP)});
}

TEST(LockDirectory, LockFileOwnedByAnotherUserStillLocks) {
    TempDir root;
    make_file(root.path() / "process.lock", 0600);
    ASSERT_EQ(::chown((root.path() / "process.lock").c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_TRUE(base::files::lock_directory(root.path()));
}

TEST(LockDirectory, MissingDirectoryIsTheSystemError) {
    TempDir root;
    // Unlike prepare_directory, locking does not create the directory. The chain holds just the
    // system text, without the ownership message.
    auto lock = base::files::lock_directory(root.path() / "missing");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().chain(), std::vector<std::string>{os_text(ENOENT)});
}

// ---- prepare_database -----------------------------------------------------------------------

// A refusal states the rule it breaks, with the store file (the database path followed by `suffix`)
// and what is wrong with it as its cause.
struct DatabaseCase {
    const char* name;
    std::function<void(const fs::path& db)> setup;
    const char* suffix = nullptr;  // nullptr: the check passes
    const char* what = "";
    // The defaults let a passing case give just a name and a setup. An empty suffix is not the
    // same as nullptr: it blames the database file itself.
    const char* rule = "";
};

constexpr const char* kRegular = "database files must be regular files";
constexpr const char* kPrivate = "database files must be private (chmod 600)";

TEST(PrepareDatabase, Cases) {
    auto wal = [](const fs::path& db) { return fs::path(db.string() + "-wal"); };
    auto shm = [](const fs::path& db) { return fs::path(db.string() + "-shm"); };
    const DatabaseCase cases[] = {
        {"private file passes", [](const fs::path& db) { make_file(db, 0600); }},
        {"read-only owner file passes", [](const fs::path& db) { make_file(db, 0400); }},
        {"private companions pass",
         [&](const fs::path& db) {
             make_file(db, 0600);
             make_file(wal(db), 0600);
             make_file(shm(db), 0600);
         }},
        {"owned by another user but private passes",
         [](const fs::path& db) {
             make_file(db, 0600);
             EXPECT_EQ(::chown(db.c_str(), kOtherUid, kOtherUid), 0);
         }},
        {"group readable database", [](const fs::path& db) { make_file(db, 0640); }, "", "has mode 0640", kPrivate},
        {"other readable wal beside a private database",
         [&](const fs::path& db) {
             make_file(db, 0600);
             make_file(wal(db), 0644);
         },
         "-wal", "has mode 0644", kPrivate},
        {"group writable shm",
         [&](const fs::path& db) {
             make_file(db, 0600);
             make_file(shm(db), 0620);
         },
         "-shm", "has mode 0620", kPrivate},
        {"symlink to a private regular file",
         [](const fs::path& db) {
             make_file(db.string() + ".real", 0600);
             fs::create_symlink(db.string() + ".real", db);
         },
         "", "is a symbolic link", kRegular},
        {"database is a directory", [](const fs::path& db) { make_dir(db, 0700); }, "", "is a directory", kRegular},
        {"database is a FIFO", [](const fs::path& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); }, "", "is a FIFO",
         kRegular},
        {"wal is a symlink",
         [&](const fs::path& db) {
             make_file(db, 0600);
             make_file(db.string() + ".other", 0600);
             fs::create_symlink(db.string() + ".other", wal(db));
         },
         "-wal", "is a symbolic link", kRegular},
        {"the first failing name decides",
         [&](const fs::path& db) {
             // Both files break a rule, but the database is checked before its wal, so the mode is
             // reported and not the directory.
             make_file(db, 0644);
             make_dir(wal(db), 0700);
         },
         "", "has mode 0644", kPrivate},
        {"dangling symlink is refused, not replaced",
         [](const fs::path& db) { fs::create_symlink(db.string() + ".nowhere", db); }, "",
         "is a symbolic link to a missing file", kRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path db = root.path() / "config.sqlite3";
        c.setup(db);
        std::vector<std::string> expected;
        if (c.suffix != nullptr) expected = {c.rule, "store file " + db.string() + c.suffix + " " + c.what};
        EXPECT_EQ(chain(base::files::prepare_database(db)), expected);
        // exists follows links, so this would turn true if a create had gone through the dangling
        // one. The other cases do not use the name, so for them the check passes trivially.
        EXPECT_FALSE(fs::exists(db.string() + ".nowhere")) << "nothing is created through a link";
    }
}

TEST(PrepareDatabase, MissingFileIsCreatedEmptyAndPrivateWithoutCompanions) {
    TempDir root;
    const fs::path db = root.path() / "config.sqlite3";
    EXPECT_EQ(base::files::prepare_database(db), base::files::DatabaseFile::created);
    EXPECT_TRUE(fs::is_regular_file(db));
    EXPECT_EQ(fs::file_size(db), 0u);
    EXPECT_EQ(mode_of(db), 0600);
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));
    // A second run finds the file, empty as it is.
    EXPECT_EQ(base::files::prepare_database(db), base::files::DatabaseFile::found);
}

TEST(RemoveDatabase, RemovesTheFileAndItsCompanionsAndToleratesMissingOnes) {
    TempDir root;
    const fs::path db = root.path() / "config.sqlite3";
    // No shm is created, so the first call already meets a missing companion; the second finds
    // nothing at all and still succeeds. The .other file shows that sharing the database's name as
    // a prefix is not enough to be removed.
    make_file(db, 0600);
    make_file(db.string() + "-wal", 0600);
    make_file(db.string() + ".other", 0600);
    EXPECT_TRUE(base::files::remove_database(db));
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_TRUE(fs::exists(db.string() + ".other"));
    EXPECT_TRUE(base::files::remove_database(db));
}

TEST(PrepareDatabase, MissingDirectoryIsTheSystemError) {
    TempDir root;
    auto status = base::files::prepare_database(root.path() / "missing" / "config.sqlite3");
    EXPECT_EQ(chain(status), std::vector<std::string>{os_text(ENOENT)});
}

}  // namespace
