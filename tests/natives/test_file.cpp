// The File class natives: the folder rule (before anything touches the disk), the byte-level
// read/write/seek cycle, the statics, and the spawn/close path through a fake engine.
#include "../scripting/Fakes.h"
#include "NativesTestSupport.h"

#include "scripting/ScriptClass.h"
#include "scripting/api/SFile.h"
#include "scripting/binding/Binding.h"

#include <fstream>
#include <functional>
#include <sstream>

using namespace kelvo::scripting;
using kelvo::scripting::fakes::ErrorOf;
using kelvo::test::ServerFolderTest;
namespace fs = std::filesystem;

namespace
{
// Reads the file back in binary mode so that zero bytes and carriage returns come through as they
// are on disk, independent of any SFile stream.
std::string ReadDisk(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the bytes are on disk before the next line runs.
void WriteDisk(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The exact refusal text. `shown` is the lexically normalised absolute path, not the argument as
// the caller wrote it.
std::string OutsideError(const fs::path& shown)
{
    return "Cannot load file '" + shown.string() + "' because it's outside the server folder!";
}

// base_ holds three siblings: server (root_, the working folder), outside, and server-evil. Links
// placed inside root_ lead either out of the folder or back into it.
class FileTest : public ServerFolderTest
{
protected:
    void SetUp() override
    {
        ServerFolderTest::SetUp();
        outside_ = base_ / "outside";
        fs::create_directories(outside_);
        // A neighbour whose name starts with the server folder's name.
        sibling_ = base_ / "server-evil";
        fs::create_directories(sibling_);
        WriteDisk(outside_ / "keep.txt", "outside data");
        // link-out lies inside the folder by name but resolves outside, so a lexical check alone
        // would accept paths through it.
        fs::create_directory_symlink(outside_, root_ / "link-out");
        // Points at a file that does not exist. Opening the link for writing would create
        // made-through-link.txt outside, which the refusal test checks never happens.
        fs::create_symlink(outside_ / "made-through-link.txt", root_ / "dangling-out");
        fs::create_directories(root_ / "inner");
        // link-in resolves inside, so paths through it must be accepted.
        fs::create_directory_symlink(root_ / "inner", root_ / "link-in");
    }

    // The paths that must be refused, with the form the message shows.
    struct Outside
    {
        std::string path;
        fs::path shown;
    };
    // Covers a plain escape, an escape after normalisation, a sibling whose name starts with
    // "server" (reached both by absolute and by relative path), links out (new file, existing
    // file, dangling link, the link itself), an absolute outside path, and the root. For link
    // cases the shown path keeps the link's name rather than its target.
    std::vector<Outside> OutsidePaths() const
    {
        return {
            {"../outside.txt", base_ / "outside.txt"},
            {"inner/../../outside.txt", base_ / "outside.txt"},
            {(sibling_ / "x.txt").string(), sibling_ / "x.txt"},
            {"../server-evil/x.txt", sibling_ / "x.txt"},
            {"link-out/new.txt", root_ / "link-out/new.txt"},
            {"link-out/keep.txt", root_ / "link-out/keep.txt"},
            {"dangling-out", root_ / "dangling-out"},
            {"link-out", root_ / "link-out"},
            {(outside_ / "new.txt").string(), outside_ / "new.txt"},
            {"/", fs::path("/")},
        };
    }

    fs::path outside_;
    fs::path sibling_;
};

TEST_F(FileTest, PathsOutsideTheServerFolderAreRefusedBeforeTouchingTheDisk)
{
    for (const auto& o : OutsidePaths())
    {
        SCOPED_TRACE(o.path);
        // Each path is tried in both modes, keeping and truncating, so the refusal does not depend
        // on the second argument.
        EXPECT_EQ(ErrorOf([&] { SFile f(o.path, false, nullptr); }), OutsideError(o.shown));
        EXPECT_EQ(ErrorOf([&] { SFile f(o.path, true, nullptr); }), OutsideError(o.shown));
    }
    // Nothing was created or emptied anywhere outside.
    EXPECT_FALSE(fs::exists(base_ / "outside.txt"));
    EXPECT_FALSE(fs::exists(sibling_ / "x.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "made-through-link.txt"));
    // An unchanged keep.txt shows that truncating through link-out/keep.txt never opened the file.
    EXPECT_EQ(ReadDisk(outside_ / "keep.txt"), "outside data");
}

TEST_F(FileTest, StaticsFollowTheSameRule)
{
    using Static = std::function<void(const std::string&)>;
    // Each static is wrapped to drop its return value, so all six fit one signature and one loop.
    const std::pair<const char*, Static> statics[] = {
        {"Time", [](const std::string& p) { SFile::Time(p); }},
        {"CreateDirectory", [](const std::string& p) { SFile::CreateDirectory(p); }},
        {"Remove", [](const std::string& p) { SFile::Remove(p); }},
        {"Exists", [](const std::string& p) { SFile::Exists(p); }},
        {"IsDirectory", [](const std::string& p) { SFile::IsDirectory(p); }},
        {"IsRegularFile", [](const std::string& p) { SFile::IsRegularFile(p); }},
    };
    for (const auto& [name, call] : statics)
        for (const auto& o : OutsidePaths())
        {
            SCOPED_TRACE(std::string(name) + " " + o.path);
            // `call` is a structured binding, which a C++17 lambda cannot capture directly, hence
            // the named init-capture.
            EXPECT_EQ(ErrorOf([&, &call = call] { call(o.path); }), OutsideError(o.shown));
        }
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    EXPECT_FALSE(fs::exists(base_ / "outside.txt"));
    EXPECT_FALSE(fs::exists(sibling_ / "x.txt"));
}

TEST_F(FileTest, PathsInsideAreAccepted)
{
    // "inner/../c.txt" normalises to a path inside the folder. "link-in/d.txt" goes through the
    // inner link, so the file is created as inner/d.txt.
    const char* inside[] = {"a.txt", "./b.txt", "inner/../c.txt", "link-in/d.txt", "inner/e.txt"};
    for (const char* p : inside)
    {
        SCOPED_TRACE(p);
        EXPECT_EQ(ErrorOf([&] { SFile f(p, false, nullptr); }), "<no error>");
        // A relative check works here because SetUp made root_ the working folder.
        EXPECT_TRUE(fs::is_regular_file(p));
    }
    EXPECT_TRUE(fs::exists(root_ / "inner/d.txt"));
    EXPECT_EQ(ErrorOf([&] { SFile f((root_ / "abs.txt").string(), false, nullptr); }), "<no error>");
    // The empty path names no file.
    EXPECT_EQ(ErrorOf([&] { SFile f("", false, nullptr); }), "Could not create/open file ''.");
    // A directory cannot be opened as a file and gets the same failure message as the empty path.
    EXPECT_EQ(ErrorOf([&] { SFile f("inner", false, nullptr); }), "Could not create/open file 'inner'.");
}

TEST_F(FileTest, StaticsInsideTheFolder)
{
    // A missing file gives -1 from Time and a removal count of 0. It is not an error.
    EXPECT_EQ(SFile::Time("missing"), -1);
    EXPECT_EQ(SFile::Remove("missing"), 0);
    EXPECT_FALSE(SFile::Exists("missing"));
    EXPECT_FALSE(SFile::IsDirectory("missing"));
    EXPECT_FALSE(SFile::IsRegularFile("missing"));

    // Creating the whole chain reports true; the second call finds the folder already there and
    // reports false.
    EXPECT_TRUE(SFile::CreateDirectory("x/y/z"));
    EXPECT_FALSE(SFile::CreateDirectory("x/y/z"));
    WriteDisk(root_ / "x/y/f.txt", "1");
    EXPECT_TRUE(SFile::IsDirectory("x/y"));
    EXPECT_TRUE(SFile::IsRegularFile("x/y/f.txt"));
    EXPECT_TRUE(SFile::Exists("x/y/f.txt"));
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // The modification time is compared with wall-clock seconds, with two minutes of slack.
    EXPECT_NEAR(static_cast<double>(SFile::Time("x/y/f.txt")), static_cast<double>(now), 120.0);
    EXPECT_EQ(SFile::Remove("x"), 4); // x, y, z, f.txt
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(FileTest, WhatTheServerStandsOnCannotBeRemoved)
{
    // The server's own files and folders, as a running server has them.
    WriteDisk(root_ / "Config.toml", "[server]\n");
    // SetUp pointed the log folder at root_, so the log file lives in the server folder.
    WriteDisk(LogFilePath(), "a line\n");
    for (const char* folder : {"Packages/p/Server", "Assets/a", "Modules"})
        fs::create_directories(root_ / folder);
    WriteDisk(root_ / "Packages/p/Server/Index.lua", "x");
    // link-self resolves to root_ itself, so removing it counts as removing the server folder.
    fs::create_directory_symlink(root_, root_ / "link-self");
    // A link to one of them counts as what it points at.
    const std::string kept[] = {".",           "./",       "inner/..",          "link-self", root_.string(),
                                "Config.toml", "./Config.toml", "KelvoWorldNetwork.log", "Packages", "Packages/",
                                "link-in/../Assets", "Modules"};
    // Every spelling must be refused. The message shows the absolute, lexically normalised form,
    // e.g. "link-self" appears as root_/link-self rather than its target.
    for (const std::string& path : kept)
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(ErrorOf([&] { SFile::Remove(path); }),
                  "Cannot remove '" + fs::absolute(path).lexically_normal().string() + "' because the server needs it!");
    }
    for (const char* path : {"Config.toml", "KelvoWorldNetwork.log", "Packages/p/Server/Index.lua", "Assets/a", "Modules"})
        EXPECT_TRUE(fs::exists(root_ / path)) << path;
    // What lies inside the server's folders stays a script's to remove.
    EXPECT_EQ(SFile::Remove("Packages/p"), 3);
    EXPECT_EQ(SFile::Remove("Assets/a"), 1);
    EXPECT_TRUE(fs::is_directory(root_ / "Packages"));
}

TEST_F(FileTest, PathsWithAZeroByteAreRefused)
{
    // The length is given explicitly; a plain literal would stop at the zero byte and yield
    // "probe".
    const std::string path("probe\0evil.txt", 14);
    // The message shows only the part before the zero byte, followed by "...".
    const std::string error = "Cannot load file 'probe...' because its path contains a zero byte!";
    EXPECT_EQ(ErrorOf([&] { SFile f(path, false, nullptr); }), error);
    EXPECT_EQ(ErrorOf([&] { SFile::CreateDirectory(path); }), error);
    EXPECT_EQ(ErrorOf([&] { SFile::Exists(path); }), error);
    EXPECT_EQ(ErrorOf([&] { SFile::Remove(path); }), error);
    // Nothing named "probe" exists, so the shortened path never reached the disk.
    EXPECT_FALSE(fs::exists(root_ / "probe"));
}

TEST_F(FileTest, SizesAndPositionsPast2GiB)
{
    // Sparse: takes no disk space, but its size and offsets need more than 32 bits.
    constexpr std::int64_t kSize = 3LL * 1024 * 1024 * 1024 + 7;
    {
        // The empty scope creates the file and closes it before it is resized.
        std::ofstream create(root_ / "big.bin", std::ios::binary);
    }
    fs::resize_file(root_ / "big.bin", static_cast<std::uintmax_t>(kSize));
    SFile f("big.bin", false, nullptr);
    EXPECT_EQ(f.Size(), kSize);
    f.Seek(kSize - 2);
    EXPECT_EQ(f.Tell(), kSize - 2);
    // Ten bytes are asked for two bytes before the end. Only the two remaining bytes of the sparse
    // hole come back, as zeros.
    EXPECT_EQ(f.Read(10), std::string(2, '\0'));
    EXPECT_EQ(f.Size(), kSize); // the short read failed the stream; Size clears the flags
    f.Seek(0);
    // Skip is relative to the current position: 0 + (kSize - 3).
    f.Skip(kSize - 3);
    EXPECT_EQ(f.Tell(), kSize - 3);
}

TEST_F(FileTest, WriteSeekReadCycle)
{
    // data.bin does not exist yet; opening without truncation creates it.
    SFile f("data.bin", false, nullptr);
    f.Write(std::string("0123456789", 10));
    // Without the flush the written bytes may still be buffered and ReadDisk could see an empty
    // file.
    f.Flush();
    EXPECT_EQ(ReadDisk("data.bin"), "0123456789");
    EXPECT_EQ(f.Size(), 10);
    EXPECT_EQ(f.Tell(), 10);

    f.Seek(0);
    // From position 0, the whole size (10) is exactly what remains, so the read succeeds and logs
    // nothing.
    EXPECT_EQ(f.Read(std::nullopt), "0123456789");
    EXPECT_EQ(Logged(KelvoLog::Error, "Failed reading"), 0);

    // Without a length the whole size is asked for, wherever the position is: a short read.
    f.Seek(4);
    // From position 4, ten bytes are asked for but only six remain. The stream ends up at EOF and
    // failed, and Tell reports -1 until the flags are cleared.
    EXPECT_EQ(f.Read(std::nullopt), "456789");
    EXPECT_EQ(Logged(KelvoLog::Error, "Failed reading from file 'data.bin', length 10."), 1);
    EXPECT_TRUE(f.IsEOF());
    EXPECT_TRUE(f.HasFailed());
    EXPECT_EQ(f.Tell(), -1);
    EXPECT_EQ(f.Size(), 10); // clears the flags
    EXPECT_FALSE(f.IsEOF());
    EXPECT_TRUE(f.IsGood());

    f.Seek(2);
    f.Skip(3);
    EXPECT_EQ(f.Tell(), 5);
    // A negative skip moves backwards: 5 - 4 = 1.
    f.Skip(-4);
    EXPECT_EQ(f.Tell(), 1);
    // Reading three bytes from position 1 leaves the position at 4, so the next read starts at
    // '4'.
    EXPECT_EQ(f.Read(3), "123");
    EXPECT_EQ(f.Read(-2), "45"); // a negative length counts by its magnitude

    // Overwrite in the middle, then read back from the start.
    f.Seek(3);
    f.Write("abc");
    f.Seek(0);
    // From position 0, a length of 0 returns the whole file, and no error line is logged for it.
    EXPECT_EQ(f.Read(0), "012abc6789");
    f.Seek(8);
    // Writing at 8 overwrites bytes 8 and 9 and appends one byte, so the size goes from 10 to 11.
    f.Write("XYZ"); // extends the file
    f.Seek(0);
    EXPECT_EQ(f.Read(100), "012abc67XYZ"); // never more than remains
    EXPECT_EQ(Logged(KelvoLog::Error, "length 100."), 1);
    EXPECT_EQ(f.Size(), 11);
}

TEST_F(FileTest, ReadReturnsZeroBytes)
{
    // Zero bytes sit in the middle and at the end, to show they neither cut reads short nor end
    // them.
    WriteDisk("zero.bin", std::string("ab\0cd\0", 6));
    SFile f("zero.bin", false, nullptr);
    EXPECT_EQ(f.Read(std::nullopt), std::string("ab\0cd\0", 6));
    f.Seek(1);
    EXPECT_EQ(f.Read(3), std::string("b\0c", 3));
    // After Read(3) from 1 the position is 4, so 'd' and the final zero byte are replaced.
    f.Write(std::string("\0\0", 2));
    f.Seek(0);
    EXPECT_EQ(f.Read(0), std::string("ab\0c\0\0", 6));
}

TEST_F(FileTest, TruncateAndKeep)
{
    WriteDisk("t.txt", "existing");
    {
        // Opening without truncation keeps the contents and starts at position 0.
        SFile keep("t.txt", false, nullptr);
        EXPECT_EQ(keep.Tell(), 0);
        EXPECT_EQ(keep.Size(), 8);
    }
    EXPECT_EQ(ReadDisk("t.txt"), "existing");
    {
        // Opening with truncation empties the file at once, before any write.
        SFile emptied("t.txt", true, nullptr);
        EXPECT_EQ(emptied.Size(), 0);
    }
    EXPECT_EQ(ReadDisk("t.txt"), "");
}

TEST_F(FileTest, ReadLineAndFailureStates)
{
    WriteDisk("lines.txt", "one\r\ntwo\nlast");
    SFile f("lines.txt", false, nullptr);
    EXPECT_EQ(f.ReadLine(), "one\r"); // the file is binary: the carriage return stays
    EXPECT_EQ(f.ReadLine(), "two");
    EXPECT_EQ(f.ReadLine(), "last");
    // "last" has no newline, so reading it reaches EOF but the read still counts as a success.
    EXPECT_TRUE(f.IsEOF());
    EXPECT_EQ(Logged(KelvoLog::Error, "Failed reading line"), 0);
    // The next read has nothing left: it returns an empty string and logs the failure.
    EXPECT_EQ(f.ReadLine(), "");
    EXPECT_EQ(Logged(KelvoLog::Error, "Failed reading line from file 'lines.txt'."), 1);
    EXPECT_EQ(f.Tell(), -1);
    f.Seek(0); // does nothing while failed
    EXPECT_EQ(f.Tell(), -1);
    // A write on a failed stream is lost, and says so every time.
    f.Write("x");
    f.Write("y");
    EXPECT_EQ(Logged(KelvoLog::Error, "Failed writing to file 'lines.txt'."), 2);
    // After the failed writes the stream reports bad.
    EXPECT_TRUE(f.IsBad());
    // Size clears the failure flags, as in the earlier tests, so the following Seek takes effect.
    f.Size();
    f.Seek(0);
    EXPECT_EQ(f.Tell(), 0);
    // Neither failed write reached the file.
    EXPECT_EQ(ReadDisk("lines.txt"), "one\r\ntwo\nlast");
}

TEST_F(FileTest, SpawnCloseAndReleaseThroughTheClass)
{
    // The fake engine records the objects it is told were created and destroyed.
    fakes::FakeEngine engine;
    Class<SFile>* cls = engine.GetRootNamespace().RegisterClass<SFile>("File");
    // Adds the File methods and statics to the class, after the class's own bindings.
    kelvo::api::AddFileBindings(*cls);
    // Throws when the name is absent, so a missing binding fails the test with its name instead of
    // touching a null function.
    auto find = [](FunctionList& list, const std::string& name) -> IFunction& {
        for (auto& f : list)
            if (f->GetName() == name)
                return *f;
        throw std::runtime_error("missing " + name);
    };
    // The method and static tables in their fixed order (after the class's own bindings).
    std::vector<std::string> names;
    for (auto& f : cls->GetFunctions())
        names.push_back(f->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"Create", "Subscribe", "Unsubscribe", "Close", "Flush", "Read",
                                               "ReadLine", "Seek", "Size", "Skip", "Tell", "Write", "IsEOF", "IsBad",
                                               "IsGood", "HasFailed"}));
    names.clear();
    for (auto& f : cls->GetStaticFunctions())
        names.push_back(f->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"Subscribe", "Unsubscribe", "Time", "CreateDirectory", "Remove",
                                               "Exists", "IsDirectory", "IsRegularFile"}));

    // Refused spawns announce nothing and leave nothing behind.
    EXPECT_EQ(ErrorOf([&] { find(cls->GetFunctions(), "Create").Call({ScriptValue::String("../outside.txt")}); }),
              OutsideError(base_ / "outside.txt"));
    // A refused Create must not reach the engine's list of created objects.
    EXPECT_TRUE(engine.created.empty());

    // The second argument asks for truncation.
    const ScriptValue object =
        find(cls->GetFunctions(), "Create").Call({ScriptValue::String("spawned.txt"), ScriptValue::Boolean(true)});
    ASSERT_EQ(object.Kind(), ScriptValueKind::Userdata);
    ASSERT_EQ(engine.created.size(), 1u);
    EXPECT_EQ(engine.created[0], object.GetUserdata());
    find(cls->GetFunctions(), "Write").Call({object, ScriptValue::String("buffered")});
    // A wrong argument type is reported with the method name and the 1-based parameter position.
    EXPECT_EQ(ErrorOf([&] { find(cls->GetFunctions(), "Write").Call({object, ScriptValue::Integer(1)}); }),
              "Error on calling method 'Write': Expected 'string', got 'number' in the 1st parameter.");
    // "buffered" has not been flushed yet, so the file on disk is still empty.
    EXPECT_EQ(ReadDisk("spawned.txt"), "");

    // Close writes out and closes at once, drops the object's subscriptions and tells the engine.
    engine.GetEntityEventSubscribers()[object.GetUserdata().pointer].Add("X", fakes::MakeFake());
    // Close must flush before closing, which is why the disk now holds the buffered text.
    find(cls->GetFunctions(), "Close").Call({object});
    EXPECT_EQ(ReadDisk("spawned.txt"), "buffered");
    ASSERT_EQ(engine.destroyed.size(), 1u);
    EXPECT_EQ(engine.destroyed[0], object.GetUserdata());
    EXPECT_EQ(engine.GetEntityEventSubscribers().count(object.GetUserdata().pointer), 0u);
    // The script state's release deletes the object.
    cls->ReleaseInstance(object.GetUserdata().pointer);
}
} // namespace
