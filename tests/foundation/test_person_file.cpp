// Files people place in the server's folders: only regular files within their bound are read, and
// nothing placed there can hold the reader.
#include "TestSupport.h"
#include "foundation/PersonFile.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using kelvo::test::TempDir;
using kelvo::test::WriteFile;
namespace fs = std::filesystem;

// ReadPersonFile is run with a 64-byte bound over a table of things placed at a path, and each
// case checks the returned state, the text, and the reason. The reason must be empty unless the
// state is Refused. OpenPersonFile is then checked to return a descriptor that blocks and closes
// on exec, along with the file's size.
TEST(PersonFile, OnlyRegularFilesWithinTheBoundAreRead)
{
    TempDir dir;
    // The link case points here, so this file has to exist before the table's lambdas run, and
    // they capture it by reference.
    const std::string outside = dir.Path().string() + "/outside.txt";
    WriteFile(outside, "elsewhere");
    struct Case
    {
        const char* name;
        std::function<void(const std::string& path)> make;
        PersonFileState state;
        const char* why; // part of the reason, for a refusal
        std::string text;
    } cases[] = {
        {"a plain file", [](const std::string& p) { WriteFile(p, "[package]\n"); }, PersonFileState::Read, "",
         "[package]\n"},
        {"an empty file", [](const std::string& p) { WriteFile(p, ""); }, PersonFileState::Read, "", ""},
        {"exactly the bound", [](const std::string& p) { WriteFile(p, std::string(64, 'x')); }, PersonFileState::Read,
         "", std::string(64, 'x')},
        {"a link to a file", [&](const std::string& p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); },
         PersonFileState::Read, "", "elsewhere"},
        {"nothing", [](const std::string&) {}, PersonFileState::Missing, "", ""},
        {"a link that leads nowhere",
         [&](const std::string& p) { ASSERT_EQ(symlink((dir.Path().string() + "/gone").c_str(), p.c_str()), 0); },
         PersonFileState::Refused, "leads nowhere", ""},
        {"a FIFO without a writer", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         PersonFileState::Refused, "not a regular file", ""},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, PersonFileState::Refused, "folder", ""},
        {"a link to a device that never ends",
         [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, PersonFileState::Refused,
         "not a regular file", ""},
        {"one byte past the bound", [](const std::string& p) { WriteFile(p, std::string(65, 'x')); },
         PersonFileState::Refused, "larger than", ""},
        {"a sparse file far past the bound",
         [](const std::string& p) {
             // The file is made first so that truncate has something to grow, because truncate
             // does not create a missing path.
             WriteFile(p, "");
             // The file grows to 20 << 30 = 21,474,836,480 bytes without any data written. Its
             // reported size is far past the bound, yet it costs almost no disk.
             ASSERT_EQ(truncate(p.c_str(), 20ll << 30), 0);
         },
         PersonFileState::Refused, "larger than", ""},
    };
    // Each case gets its own numbered path (file0, file1, and so on), so a case's placement never
    // meets what an earlier case left in the shared folder.
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path().string() + "/file" + std::to_string(n++);
        c.make(path);
        // This marker shows that out is left as it was whenever the state is Missing or Refused.
        std::string out = "untouched";
        std::string why;
        EXPECT_EQ(ReadPersonFile(path, 64, out, why), c.state);
        if (c.state == PersonFileState::Read)
            EXPECT_EQ(out, c.text);
        else
            EXPECT_EQ(out, "untouched");
        // An empty c.why is found at position 0, so this check only bites on refusals. The next
        // line then requires a reason exactly when the state is Refused.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(why.empty(), c.state != PersonFileState::Refused) << why;
    }
}

TEST(PersonFile, AnOpenedFileIsAnOrdinaryBlockingDescriptor)
{
    TempDir dir;
    const std::string path = dir.Path().string() + "/data";
    WriteFile(path, "12345");
    PersonFileState state;
    std::string why;
    uint64_t size = 0;
    // With a bound of 100 and five bytes written, the file opens and size reports 5.
    const int fd = OpenPersonFile(path, 100, state, why, &size);
    ASSERT_GE(fd, 0) << why;
    EXPECT_EQ(state, PersonFileState::Read);
    EXPECT_EQ(size, 5u);
    // The descriptor must be blocking and close-on-exec, checked through its status flags and its
    // descriptor flags in turn.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}
