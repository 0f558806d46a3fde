// The file writer's thread: the latest content of each file reaches the disk, a failure is logged
// with its caller's text, and a stop writes what is queued first.
#include "TestSupport.h"
#include "foundation/FileWriter.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"

#include <gtest/gtest.h>

using kelvo::test::ReadFile;
using kelvo::test::TempDir;

TEST(FileWriter, TheLatestContentOfEachFileIsWrittenAndAStopWritesWhatIsQueued)
{
    TempDir dir;
    const std::string a = dir.File("a.toml"), b = dir.File("b.toml");
    const std::uint64_t before = kelvo::FileWritesDone();
    for (int i = 1; i <= 500; ++i)
    {
        kelvo::QueueFileWrite(a, "a = " + std::to_string(i) + "\n", 0644, "a failed");
        kelvo::QueueFileWrite(b, "b = " + std::to_string(i) + "\n", 0600, "b failed");
    }
    // A stop returns once everything queued is on disk.
    kelvo::StopFileWriter();
    EXPECT_EQ(ReadFile(a), "a = 500\n");
    EXPECT_EQ(ReadFile(b), "b = 500\n");
    EXPECT_LT(kelvo::FileWritesDone() - before, 1000u) << "saves that followed each other were each written";
    EXPECT_TRUE(kelvo::WaitForFileWrites());

    // Queued again after the stop: the thread starts again; a wait for one file waits for it only.
    kelvo::QueueFileWrite(a, "again\n", 0644, "a failed");
    EXPECT_TRUE(kelvo::WaitForFileWrites(a, std::chrono::seconds(60)));
    EXPECT_EQ(ReadFile(a), "again\n");
    // No temporary copy is left beside them.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        ++files;
    EXPECT_EQ(files, 2);
}

TEST(FileWriter, AFailedWriteIsLoggedWithTheCallersText)
{
    TempDir dir;
    CloseLogFile();
    g_LogFolder = dir.Path().string();
    const bool synchronous = g_LogSynchronous;
    g_LogSynchronous = true;
    kelvo::QueueFileWrite(dir.File("missing/folder/data.toml"), "x = 1\n", 0644, "Could not save the data.");
    kelvo::WaitForFileWrites();
    CloseLogFile();
    const std::string log = ReadFile(LogFilePath());
    EXPECT_NE(log.find("Could not save the data. (No such file or directory)"), std::string::npos) << log;
    g_LogSynchronous = synchronous;
    g_LogFolder.clear();
}
