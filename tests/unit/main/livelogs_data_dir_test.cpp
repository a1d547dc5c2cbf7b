/*
 * Checks which directory livelogs_data_dir returns for a data directory, the source of that value
 * and a system directory. The fixture creates both directories empty under one temporary root, a
 * test plants config.sqlite3 where it needs a store, and resolve hands over the paths with the
 * chosen source. In these cases the system directory wins only when the data directory came from
 * the default, holds no regular store file, and the system one does.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "main/livelogs_data_dir.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// A default data directory and a system data directory under one temporary root.
class LivelogsDataDir : public ::testing::Test {
protected:
    LivelogsDataDir()
        : root_(fs::temp_directory_path() / ("zg-livelogs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name())),
          data_(root_ / "data"),
          system_(root_ / "system") {}

    void SetUp() override {
        // A process id can be reused, so an aborted run may have left a tree of the same name, and
        // an old store would change the result.
        fs::remove_all(root_);
        fs::create_directories(data_);
        fs::create_directories(system_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static void store_in(const fs::path& dir) { std::ofstream(dir / "config.sqlite3") << "x"; }
    fs::path resolve(ValueSource source) const { return livelogs_data_dir(data_, source, system_); }

    // Declaration order matters: data_ and system_ are initialised from root_.
    const fs::path root_;
    const fs::path data_;
    const fs::path system_;
};

TEST_F(LivelogsDataDir, DefaultWithoutStoreFallsBackToTheSystemStore) {
    store_in(system_);
    EXPECT_EQ(resolve(ValueSource::default_value), system_);
}

TEST_F(LivelogsDataDir, ExplicitDirectoryNeverFallsBack) {
    store_in(system_);
    EXPECT_EQ(resolve(ValueSource::command_line), data_);
    EXPECT_EQ(resolve(ValueSource::environment), data_);
}

TEST_F(LivelogsDataDir, DefaultWithItsOwnStoreStays) {
    store_in(system_);
    store_in(data_);
    EXPECT_EQ(resolve(ValueSource::default_value), data_);
}

TEST_F(LivelogsDataDir, NoSystemStoreMeansNoFallback) {
    EXPECT_EQ(resolve(ValueSource::default_value), data_);
    fs::create_directories(system_ / "config.sqlite3");  // a directory is not a store
    EXPECT_EQ(resolve(ValueSource::default_value), data_);
}

TEST_F(LivelogsDataDir, StoreThatIsNotARegularFileDoesNotCount) {
    store_in(system_);
    fs::create_directories(data_ / "config.sqlite3");
    EXPECT_EQ(resolve(ValueSource::default_value), system_);
}

}  // namespace
}  // namespace cli
