// The hash cache of listed files: a file is read again exactly when it may have changed.
#include "content/FileHashCache.h"
#include "foundation/Utils.h"

#include "ContentTestUtil.h"

#include <gtest/gtest.h>

#include <functional>

using namespace content_test;

namespace
{
uint32_t HashOnDisk(const std::string& path)
{
    uint64_t size = 0;
    return HashFile(path, size);
}
} // namespace

TEST(FileHashCacheTest, AFileIsReadAgainOnlyWhenItsStampChanged)
{
    TempWorkDir dir;
    const std::string original = PatternBytes(3000, 1);
    const struct
    {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool read_again;
    } cases[] = {
        {"unchanged", [](const fs::path&) {}, false},
        {"grown", [](const fs::path& file) { WriteFile(file, PatternBytes(3001, 1)); }, true},
        // Same size, and the modification time set back: the change time still tells.
        {"same size, time set back",
         [](const fs::path& file) {
             const auto time = fs::last_write_time(file);
             WriteFile(file, PatternBytes(3000, 2));
             fs::last_write_time(file, time - std::chrono::hours(1));
         },
         true},
        // Another file renamed over it, with the same size and modification time.
        {"replaced by rename",
         [](const fs::path& file) {
             const auto time = fs::last_write_time(file);
             const fs::path other = file.string() + ".new";
             WriteFile(other, PatternBytes(3000, 3));
             fs::last_write_time(other, time);
             fs::rename(other, file);
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "file.bin";
        WriteFile(file, original);
        // No settling time: only the stamp decides here.
        KelvoFileHashCache cache(std::chrono::nanoseconds(0));
        const auto first = cache.Hash(file.string());
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->read);
        EXPECT_EQ(first->hash, Hash31(original));
        EXPECT_EQ(first->size, original.size());

        c.change(file);
        const auto second = cache.Hash(file.string());
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->read, c.read_again);
        EXPECT_EQ(second->hash, HashOnDisk(file.string()));
        EXPECT_EQ(second->size, fs::file_size(file));
        EXPECT_EQ(second->stamp, FileStampOf(file.string()));
    }
}

// A file written just before it was read could be written again within the same tick of the file
// clock, leaving its stamp as it was: its hash is not trusted until a read after that time.
TEST(FileHashCacheTest, AFreshlyWrittenFileIsReadAgainUntilItHasSettled)
{
    TempWorkDir dir;
    const std::string path = (dir.path() / "fresh.txt").string();
    WriteFile(path, "abc");
    KelvoFileHashCache cache; // the default settling time, far longer than this test
    ASSERT_TRUE(cache.Hash(path).has_value());
    WriteFile(path, "xyz"); // possibly the same stamp
    const auto again = cache.Hash(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->read);
    EXPECT_EQ(again->hash, Hash31(std::string_view("xyz")));
}

TEST(FileHashCacheTest, GoneFilesAreForgotten)
{
    TempWorkDir dir;
    const std::string kept = (dir.path() / "kept.txt").string();
    const std::string dropped = (dir.path() / "dropped.txt").string();
    const std::string removed = (dir.path() / "removed.txt").string();
    WriteFile(kept, "k");
    WriteFile(dropped, "d");
    WriteFile(removed, "r");
    KelvoFileHashCache cache(std::chrono::nanoseconds(0));
    for (const std::string& path : {kept, dropped, removed})
        ASSERT_TRUE(cache.Hash(path).has_value());
    cache.DropUnvisited();
    EXPECT_EQ(cache.Size(), 3u);

    fs::remove(removed);
    EXPECT_FALSE(cache.Hash(removed).has_value());
    EXPECT_FALSE(cache.Hash((dir.path() / "never.txt").string()).has_value());
    EXPECT_TRUE(cache.Hash(kept).has_value());
    cache.DropUnvisited(); // `dropped` was not asked for this time
    EXPECT_EQ(cache.Size(), 1u);
    const auto again = cache.Hash(kept);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->read);
}
