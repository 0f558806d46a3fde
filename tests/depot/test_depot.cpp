// The Depot against a test store over HTTPS: the list compared with the installed folders, the
// failures that count as an unreachable store, installs, and the extraction of test archives.
#include "content/Depot.h"
#include "content/HTTPClient.h"

#include "../content/ContentTestUtil.h"
#include "DepotTestStore.h"
#include "RawZip.h"

#include <gtest/gtest.h>

#include <regex>

using namespace content_test;
using namespace depot_test;

namespace
{
// Builds the Package.toml text that a test folder reports, with a fixed name "Local" and type
// "script" and only the version varying. For example, PackageToml("1.2.0") makes the "old" folder
// older than the store's 1.2.1.
std::string PackageToml(const std::string& version)
{
    return "[package]\nname = \"Local\"\nauthor = \"me\"\nversion = \"" + version + "\"\ntype = \"script\"\n";
}

using DepotTest = StoreTest;

// Lists every entry under root, relative to it and with forward slashes. Folders end in "/" (for
// example "Server/" and then "Server/Index.lua"). The list is sorted, so the comparisons do not
// depend on the order in which directories are walked.
std::vector<std::string> FilesBelow(const fs::path& root)
{
    std::vector<std::string> files;
    // recursive_directory_iterator throws on a path that does not exist. Here a missing root gives
    // an empty list, so a folder that was never made compares equal to {}.
    if (!fs::exists(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files.push_back(fs::relative(entry.path(), root).generic_string() + (entry.is_directory() ? "/" : ""));
    // Sorting makes "Server/" come before "Server/Index.lua", which is the order the expected
    // vectors are written in.
    std::sort(files.begin(), files.end());
    return files;
}
} // namespace

// Each row pairs an entry name with the relative path SafeZipEntryPath must return, where nullopt
// means the entry is refused. "./" and doubled slashes are dropped and a backslash counts as a
// separator. An empty name, ".", any absolute or drive-letter path, any ".." that climbs (even
// "a/.." back to the folder itself) and a line break are all refused. A name that only starts with
// "..", such as "..foo", is kept.
TEST(ZipEntryPathTest, RefusesWhatLeavesTheFolder)
{
    const struct
    {
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"a.txt", "a.txt"},
        {"dir/", "dir"},
        {"dir/sub/file.lua", "dir/sub/file.lua"},
        {"./dir//file", "dir/file"},
        {"dir\\file", "dir/file"},
        {"./", ""},
        {"", std::nullopt},
        {".", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\etc\\passwd", std::nullopt},
        {"C:/x", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/..", std::nullopt},
        {"a\\..\\..\\x", std::nullopt},
        {"a\nb", std::nullopt},
        {"..foo/bar", "..foo/bar"},
    };
    // The entry name is streamed into the failure message, so the failing row can be found in the
    // output.
    for (const auto& c : cases)
        EXPECT_EQ(SafeZipEntryPath(c.name), c.expected) << c.name;
}

// With flatten set, a single top-level folder is lifted so that its contents land directly in the
// destination, whether or not the archive has an entry for the folder itself. Without flatten, or
// with several top-level entries or a lone file, names are kept as they are. None of the expected
// lists holds old.txt, so extraction replaces the folder instead of merging into it.
TEST(ExtractZipTest, LayoutsOfTheItemFolder)
{
    const struct
    {
        const char* what;
        ZipEntries entries;
        bool flatten;
        std::vector<std::string> files;
    } cases[] = {
        {"one root folder is lifted", {{"n/", ""}, {"n/Package.toml", "t"}, {"n/Server/Index.lua", "s"}}, true,
         {"Package.toml", "Server/", "Server/Index.lua"}},
        {"one root folder without its own entry", {{"n/a.txt", "a"}}, true, {"a.txt"}},
        {"not lifted without flatten", {{"n/a.txt", "a"}}, false, {"n/", "n/a.txt"}},
        {"several top-level entries", {{"a.txt", "a"}, {"b/c.txt", "c"}}, true, {"a.txt", "b/", "b/c.txt"}},
        {"a single top-level file", {{"only.txt", "o"}}, true, {"only.txt"}},
        {"an empty archive", {}, true, {}},
    };
    for (const auto& c : cases)
    {
        // A fresh TempFolder for each row keeps files from an earlier row out of the comparison.
        TempFolder dir;
        const fs::path archive = dir.path() / "dl" / "item.zip";
        WriteZip(archive, c.entries);
        const fs::path destination = dir.path() / "Packages" / "item";
        // old.txt is seeded in every row to prove that the previous contents are removed,
        // including for an empty archive, which leaves an empty folder.
        WriteBytes(destination / "old.txt", "previous");
        ASSERT_TRUE(ExtractZip(archive.string(), destination.string(), c.flatten, nullptr)) << c.what;
        EXPECT_EQ(FilesBelow(destination), c.files) << c.what;
        // The temporary folder and the previous files are gone.
        EXPECT_EQ(FilesBelow(dir.path() / "dl"), std::vector<std::string>{"item.zip"}) << c.what;
    }
    // This is a separate check that 5000 bytes of PatternBytes survive byte for byte when lifted
    // out of "n/".
    TempFolder dir;
    WriteZip(dir.path() / "x.zip", {{"n/data.bin", PatternBytes(5000, 3)}});
    ASSERT_TRUE(ExtractZip((dir.path() / "x.zip").string(), (dir.path() / "out").string(), true, nullptr));
    EXPECT_TRUE(ReadBytes(dir.path() / "out" / "data.bin") == PatternBytes(5000, 3));
}

// Every row must fail and leave the destination holding only old.txt and the download folder
// holding only the archive. Each row must also log an Error containing its text. The "too many
// entries" row shows that the last field of KelvoZipLimits bounds the entry count: three entries
// against 2 gives "more than the 2 allowed".
TEST(ExtractZipTest, RefusedArchivesLeaveTheOldFolder)
{
    LogCapture log;
    const struct
    {
        const char* what;
        ZipEntries entries;
        KelvoZipLimits limits;
        const char* error;
    } cases[] = {
        {"climbs out", {{"ok.txt", "x"}, {"../escape.txt", "x"}}, {}, "leads outside its folder"},
        {"deep climb", {{"a/../../escape.txt", "x"}}, {}, "leads outside its folder"},
        {"absolute", {{"/tmp/kelvo-absolute.txt", "x"}}, {}, "leads outside its folder"},
        {"entry too large", {{"big.bin", std::string(2000, 'a')}}, {1 << 20, 1000, 1 << 20, 100}, "larger than allowed"},
        {"total too large", {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, {1 << 20, 1000, 1000, 100},
         "larger than allowed"},
        {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {1 << 20, 1000, 1000, 2}, "more than the 2 allowed"},
        {"file then folder of the same name", {{"a", "1"}, {"a/b", "2"}}, {}, "needs a folder where an earlier entry"},
    };
    for (const auto& c : cases)
    {
        TempFolder dir;
        // ZipLimits() is assigned through, so it is shared state that ExtractZip reads. It must be
        // reset after the loop.
        ZipLimits() = c.limits;
        const fs::path archive = dir.path() / "dl" / "item.zip";
        WriteZip(archive, c.entries);
        const fs::path destination = dir.path() / "item";
        WriteBytes(destination / "old.txt", "previous");
        log.Clear();
        EXPECT_FALSE(ExtractZip(archive.string(), destination.string(), true, nullptr)) << c.what;
        EXPECT_EQ(FilesBelow(destination), std::vector<std::string>{"old.txt"}) << c.what;
        EXPECT_EQ(FilesBelow(dir.path() / "dl"), std::vector<std::string>{"item.zip"}) << c.what;
        // An entry that climbs out of the destination would land beside it in dir. Finding no
        // escape.txt there shows that nothing was written before the refusal.
        EXPECT_FALSE(fs::exists(dir.path() / "escape.txt")) << c.what;
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.error)) << c.what << "\n" << log.Dump();
    }
    // Restores the default limits so that later tests do not inherit the last row's bounds.
    ZipLimits() = KelvoZipLimits();
    // Checks the absolute path named by the "absolute" row, outside the temporary folder, to show
    // it was never written.
    EXPECT_FALSE(fs::exists("/tmp/kelvo-absolute.txt"));
}

// Archives that would fill the disk or plant what the item must not hold: each is refused as a
// whole, before its data is written or as soon as the bytes written break a bound.
TEST(ExtractZipTest, HostileArchivesAreRefusedWhole)
{
    LogCapture log;
    // Clears the size setting and the shared limits so that the defaults decide every row.
    unsetenv(KelvoDepotSettings::kMaxUnpackedSizeVariable);
    ZipLimits() = KelvoZipLimits();
    uint32_t crc_2g = 0;
    // The stream rows declare this data as uint64_t(2048) << 20 = 2147483648 bytes. The 2 GiB name
    // of the rows follows from that.
    const std::string zeros_2g = DeflatedZeros(2048, &crc_2g);
    uint32_t crc_8m = 0;
    const std::string zeros_8m = DeflatedZeros(8, &crc_8m);
    // 512 << 10 = 524288 zero bytes. These are stored as a plain entry in the only row that must
    // be accepted.
    const std::string small_zeros(512 << 10, '\0');
    const struct
    {
        const char* what;
        std::vector<RawEntry> entries;
        const char* error; // nullptr: the archive is taken
    } cases[] = {
        {"files and folders made on Unix",
         {FileEntry("n/", "", 040755, true), FileEntry("n/Package.toml", "t", 0100644), FileEntry("n/zeros.bin", small_zeros)},
         nullptr},
        {"one 2 GiB entry in 2 MB", {StreamEntry("big.bin", zeros_2g, crc_2g, uint64_t(2048) << 20)},
         "makes it larger than allowed"},
        {"a 2 GiB stream declaring 1 MiB", {StreamEntry("big.bin", zeros_2g, crc_2g, uint64_t(1) << 20)},
         "unpacks to more than its declared size"},
        {"compressed more than 200 to 1", {StreamEntry("zeros.bin", zeros_8m, crc_8m, uint64_t(8) << 20)},
         "makes it larger than allowed"},
        {"eight entries sharing one stream",
         {StreamEntry("a.bin", zeros_8m, crc_8m, uint64_t(8) << 20), SharedEntry("b.bin", 0), SharedEntry("c.bin", 0),
          SharedEntry("d.bin", 0), SharedEntry("e.bin", 0), SharedEntry("f.bin", 0), SharedEntry("g.bin", 0),
          SharedEntry("h.bin", 0)},
         "its entries overlap"},
        {"the same name twice", {FileEntry("Server/Index.lua", "print(1)"), FileEntry("Server/Index.lua", "print(2)")},
         "names the same file as an earlier entry"},
        {"the same file by another spelling",
         {FileEntry("Server/Index.lua", "print(1)"), FileEntry("./Server//Index.lua", "2")},
         "names the same file as an earlier entry"},
        {"a folder over a file", {FileEntry("a", "1"), FileEntry("a/", "")}, "names the same file as an earlier entry"},
        {"a symbolic link", {FileEntry("ok.txt", "x"), FileEntry("passwd", "/etc/passwd", 0120777, true)},
         "is a symbolic link"},
        {"a pipe", {FileEntry("fifo", "", 0010644, true)}, "is neither a file nor a folder"},
    };
    for (const auto& c : cases)
    {
        TempFolder dir;
        const fs::path archive = dir.path() / "dl" / "item.zip";
        // RawZip writes the archive header by header, so declared sizes, modes and shared data
        // offsets can differ from what a normal writer would produce.
        WriteBytes(archive, RawZip(c.entries));
        const fs::path destination = dir.path() / "item";
        WriteBytes(destination / "old.txt", "previous");
        log.Clear();
        const bool taken = ExtractZip(archive.string(), destination.string(), true, nullptr);
        // In the accepted row the "n/" root is lifted, so only Package.toml and zeros.bin remain
        // and old.txt is gone.
        if (c.error == nullptr)
        {
            EXPECT_TRUE(taken) << c.what << "\n" << log.Dump();
            EXPECT_EQ(FilesBelow(destination), (std::vector<std::string>{"Package.toml", "zeros.bin"})) << c.what;
            // Skips the refusal checks, which apply only to rows that name an error.
            continue;
        }
        // In a refused row nothing partial is left: the old folder stays as it was and only the
        // archive remains in "dl". The "2 GiB stream declaring 1 MiB" row shows this holds even
        // when the refusal comes from bytes counted while inflating rather than from a header.
        EXPECT_FALSE(taken) << c.what;
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.error)) << c.what << "\n" << log.Dump();
        EXPECT_EQ(FilesBelow(destination), std::vector<std::string>{"old.txt"}) << c.what;
        EXPECT_EQ(FilesBelow(dir.path() / "dl"), std::vector<std::string>{"item.zip"}) << c.what;
    }
}

// The operator's bound on what one archive unpacks to, read at each install.
TEST(ExtractZipTest, TheUnpackedSizeIsASetting)
{
    // ParseSize accepts a whole number with an optional single unit that scales by 1024: 3k = 3072
    // and 512M = 512 << 20. It refuses empty text, a unit alone, fractions, inner spaces, a sign,
    // and anything past 64 bits. For example, 20000000T is about 2.2e19, which is above 2^64
    // (about 1.8e19).
    const struct
    {
        const char* text;
        std::optional<uint64_t> bytes;
    } sizes[] = {
        {"4096", 4096},     {"512M", 512ull << 20}, {"2G", 2ull << 30}, {"3k", 3072},   {"1T", 1ull << 40},
        {"", std::nullopt}, {"G", std::nullopt},    {"1.5G", std::nullopt}, {"10 M", std::nullopt},
        {"-1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"20000000T", std::nullopt},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(KelvoDepotSettings::ParseSize(c.text), c.bytes) << c.text;

    LogCapture log;
    ZipLimits() = KelvoZipLimits();
    TempFolder dir;
    const fs::path archive = dir.path() / "item.zip";
    // The two entries of 600 << 10 = 614400 bytes each make 1228800 bytes in total. Each fits
    // under 1M = 1048576 bytes, but together they do not, so the refusal names b.bin, the entry
    // that crosses the bound.
    WriteBytes(archive, RawZip({FileEntry("a.bin", std::string(600 << 10, 'a'), 0, true),
                                FileEntry("b.bin", std::string(600 << 10, 'b'), 0, true)}));

    // ZipLimitsInForce reads the variable at each call, so the new value applies to the next
    // extraction without any other step.
    setenv(KelvoDepotSettings::kMaxUnpackedSizeVariable, "1M", 1);
    EXPECT_EQ(ZipLimitsInForce().max_total_bytes, 1u << 20);
    EXPECT_FALSE(ExtractZip(archive.string(), (dir.path() / "item").string(), true, nullptr));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "'b.bin' (")) << log.Dump();

    // A value that does not parse falls back to the default total with a Warning. The same
    // 1228800-byte archive is then accepted, so the default is above that.
    setenv(KelvoDepotSettings::kMaxUnpackedSizeVariable, "lots", 1);
    EXPECT_EQ(ZipLimitsInForce().max_total_bytes, KelvoZipLimits().max_total_bytes);
    EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, "KELVO_DEPOT_MAX_UNPACKED_SIZE='lots' is not a size"));
    EXPECT_TRUE(ExtractZip(archive.string(), (dir.path() / "item").string(), true, nullptr)) << log.Dump();
    // Unsets the variable so that later tests see the default bound.
    unsetenv(KelvoDepotSettings::kMaxUnpackedSizeVariable);
}

// Each setting is read at every use (an install reads the unpacked size three times): a bad value
// is reported once, and a different bad value once again.
TEST(ExtractZipTest, ABadSettingIsReportedOncePerValue)
{
    // Each row pairs a variable with a call that reads it. Two of the rows go through StoreBounds,
    // so the rule holds for each setting on its own.
    const struct
    {
        const char* variable;
        void (*read)();
    } settings[] = {
        {KelvoDepotSettings::kMaxUnpackedSizeVariable, [] { (void)ZipLimitsInForce(); }},
        {KelvoDepotSettings::kStallSecondsVariable, [] { (void)KelvoDepotSettings::StoreBounds(); }},
        {KelvoDepotSettings::kMinRateVariable, [] { (void)KelvoDepotSettings::StoreBounds(); }},
    };
    for (const auto& setting : settings)
    {
        // SCOPED_TRACE adds the variable's name to every failure inside this row.
        SCOPED_TRACE(setting.variable);
        LogCapture log;
        // Counts the Warning lines that contain "VAR='value' is not ". This prefix is shared by
        // all the settings' messages, so one lambda serves every row.
        const auto reported = [&](const std::string& value) {
            const std::string text = std::string(setting.variable) + "='" + value + "' is not ";
            const auto& lines = log.All();
            return std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& line) {
                return line.level == KelvoLog::Warning && line.text.find(text) != std::string::npos;
            });
        };
        // 1X is set again after 2X and read three more times. Expecting still only one report of
        // it shows that an earlier bad value is remembered, not just the last one.
        for (const char* value : {"1X", "2X", "1X"})
        {
            setenv(setting.variable, value, 1);
            for (int use = 0; use < 3; ++use)
                setting.read();
        }
        // Unsets the variable so that the next row and later tests see the default.
        unsetenv(setting.variable);
        EXPECT_EQ(reported("1X"), 1) << log.Dump();
        EXPECT_EQ(reported("2X"), 1) << log.Dump();
    }
}

// This test damages the data and checks that a failing entry stops the whole extraction, even
// though good.txt was already read before it.
TEST(ExtractZipTest, DamagedDataStopsTheExtraction)
{
    LogCapture log;
    TempFolder dir;
    const fs::path archive = dir.path() / "item.zip";
    const std::string data = PatternBytes(3000, 5);
    WriteZip(archive, {{"good.txt", "fine"}, {"data.bin", data}}, true);
    std::string bytes = ReadBytes(archive);
    // find locates the 3000 pattern bytes, so this relies on them appearing verbatim in the
    // archive written with the third argument set.
    const size_t at = bytes.find(data);
    ASSERT_NE(at, std::string::npos);
    // Flipping the byte at offset 1500, in the middle of the data, damages data.bin. The error
    // names File #1, which is the second entry of the list.
    bytes[at + 1500] ^= 0x55;
    WriteBytes(archive, bytes);
    WriteBytes(dir.path() / "item" / "old.txt", "previous");

    EXPECT_FALSE(ExtractZip(archive.string(), (dir.path() / "item").string(), true, nullptr));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Failed to read File #1 from ZIP file")) << log.Dump();
    EXPECT_EQ(FilesBelow(dir.path() / "item"), std::vector<std::string>{"old.txt"});
    // No ".item" folder may be left beside the destination after the failure.
    EXPECT_FALSE(fs::exists(dir.path() / ".item"));

    // An archive that does not exist fails to open, and the error names its full path.
    EXPECT_FALSE(ExtractZip((dir.path() / "missing.zip").string(), (dir.path() / "item").string(), true, nullptr));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Failed to open ZIP file '" + (dir.path() / "missing.zip").string()));
}

TEST(ExtractZipTest, ProgressReportsEveryEntryAndCanCancel)
{
    TempFolder dir;
    ZipEntries entries;
    for (int i = 0; i < 10; ++i)
        entries.emplace_back(std::string(1, 'f').append(std::to_string(i)), std::to_string(i));
    const fs::path archive = dir.path() / "item.zip";
    WriteZip(archive, entries);

    std::vector<std::pair<uint32_t, uint32_t>> seen;
    ASSERT_TRUE(ExtractZip(archive.string(), (dir.path() / "all").string(), true, [&](uint32_t done, uint32_t total) {
        seen.emplace_back(done, total);
        return true;
    }));
    // The callback runs once per entry with a zero-based index, so ten entries give (0, 10) first
    // and (9, 10) last, never (10, 10).
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen.front(), std::make_pair(0u, 10u));
    EXPECT_EQ(seen.back(), std::make_pair(9u, 10u));

    WriteBytes(dir.path() / "item" / "old.txt", "previous");
    // The callback returns false only when done is 3, and that false is enough to cancel:
    // extraction fails and the old folder stays as it was.
    EXPECT_FALSE(ExtractZip(archive.string(), (dir.path() / "item").string(), true,
                            [](uint32_t done, uint32_t) { return done != 3; }));
    EXPECT_EQ(FilesBelow(dir.path() / "item"), std::vector<std::string>{"old.txt"});
    EXPECT_FALSE(fs::exists(dir.path() / ".item"));
}

TEST_F(DepotTest, ListComparedWithTheInstalledFolders)
{
    // Two store entries share the path "remote", and only the first is kept. The store lists five
    // paths, which together with the local-only "mine" gives the six items expected.
    store->SetReply("packages", R"([
        {"name": "Old", "path": "old", "version": "1.2.1", "download_url": "https://x/old.zip",
         "packages_requirements": ["a"], "assets_requirements": [], "is_official": true, "size": "1 MB"},
        {"name": "Same", "path": "same", "version": "1.0.0"},
        {"name": "Newer", "path": "newer", "version": "1.2.0"},
        {"name": "Short", "path": "short", "version": "1.2"},
        {"name": "Remote", "path": "remote", "version": "3.0.0", "category": "script"},
        {"name": "Second", "path": "remote", "version": "9.9.9"}
    ])");
    WriteFile("Packages/old/Package.toml", PackageToml("1.2.0"));
    WriteFile("Packages/same/Package.toml", PackageToml("1.0.0"));
    WriteFile("Packages/newer/Package.toml", PackageToml("1.2.1"));
    WriteFile("Packages/short/Package.toml", PackageToml("1.2.2"));
    WriteFile("Packages/mine/Package.toml", PackageToml("0.5.0"));
    // A dot folder inside .downloads and a plain file in Packages must not become items. The count
    // of six shows they are passed over, and the zero Error count shows they are passed over
    // without errors.
    fs::create_directories("Packages/.downloads/.old");
    WriteFile("Packages/plain-file", "x");
    // Verbose lines are captured only after EnableVerbose, and the checks below need them.
    log.EnableVerbose();

    uint32_t updates = 0;
    bool reached = false;
    const KelvoDepotItems items = CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", &updates, true, &reached);
    EXPECT_TRUE(reached);
    // Only "old" has a local version (1.2.0) below the store's (1.2.1). "newer" (local 1.2.1
    // against store 1.2.0) and "short" (local 1.2.2 against store "1.2") do not count.
    EXPECT_EQ(updates, 1u);
    ASSERT_EQ(items.size(), 6u);
    const struct
    {
        const char* key;
        bool installed, listed, local_only, update;
        // version holds the store's text for listed items, such as "1.2" for "short", and the
        // local version for "mine".
        const char* version;
    } expected[] = {
        {"old", true, true, false, true, "1.2.1"},   {"same", true, true, false, false, "1.0.0"},
        {"newer", true, true, false, false, "1.2.0"}, {"short", true, true, false, false, "1.2"},
        {"remote", false, true, false, false, "3.0.0"}, {"mine", true, false, true, false, "0.5.0"},
    };
    for (const auto& e : expected)
    {
        ASSERT_TRUE(items.count(e.key)) << e.key;
        const KelvoDepotItem& item = items.at(e.key);
        EXPECT_EQ(item.installed, e.installed) << e.key;
        EXPECT_EQ(item.listed, e.listed) << e.key;
        EXPECT_EQ(item.local_only, e.local_only) << e.key;
        EXPECT_EQ(item.update_available, e.update) << e.key;
        EXPECT_EQ(item.version, e.version) << e.key;
        EXPECT_TRUE(item.is_package) << e.key;
    }
    const KelvoDepotItem& old = items.at("old");
    EXPECT_EQ(old.packages_requirements, std::vector<std::string>{"a"});
    EXPECT_TRUE(old.is_official);
    EXPECT_EQ(old.size, "1 MB");
    EXPECT_EQ(items.at("remote").name, "Remote"); // the first entry of a path wins
    // "mine" is not on the store, so its size is a fixed text and its name "Local" and category
    // "script" come from its own Package.toml.
    EXPECT_EQ(items.at("mine").size, "soon\u2122 MB");
    EXPECT_EQ(items.at("mine").category, "script");
    EXPECT_EQ(items.at("mine").name, "Local");

    EXPECT_TRUE(log.Has(KelvoLog::Verbose, "Checking local installed Package for updates..."));
    EXPECT_TRUE(log.Has(KelvoLog::Warning,
                        "An update for the Package 'old' is available! Version local '1.2.0' -> remote '1.2.1'! Clients "
                        "will download the files directly and individually from the server!"));
    EXPECT_TRUE(log.Has(KelvoLog::Verbose, "Found 'same'! Version '1.0.0' - up to date!."));
    EXPECT_TRUE(log.Has(KelvoLog::Warning,
                        "Using a newer version for 'newer'! Version local '1.2.1' -> remote '1.2.0'! Clients will "
                        "download the files directly and individually from the server!"));
    EXPECT_TRUE(log.Has(KelvoLog::Verbose, "Found the Package 'mine' but either it is not owned by you or it is local "
                                           "only - ignoring updates."));
    EXPECT_EQ(log.Count(KelvoLog::Error), 0u) << log.Dump();
}

// A store's texts are outside text: a version with a NUL, a line break and a colour in it is shown
// whole in the line that names it, and written as printable text with the break as a continuation.
TEST_F(DepotTest, AStoreVersionIsShownWholeAndPrintable)
{
    store->SetReply("packages", R"([{"name": "Old", "path": "old",
        "version": "1.2.1\u0000x\r\n[2000-01-01 00:00:00] [display]  forged\u001b[31m"}])");
    WriteFile("Packages/old/Package.toml", PackageToml("1.2.0"));
    CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", nullptr, true, nullptr);
    const std::vector<LoggedLine> lines = log.All();
    // Finds the line that names the store version, matched on its readable start "remote '1.2.1".
    const auto named = std::find_if(lines.begin(), lines.end(), [](const LoggedLine& line)
                                    { return line.text.find("remote '1.2.1") != std::string::npos; });
    ASSERT_NE(named, lines.end()) << log.Dump();
    const std::string written = FormatLogLine(named->level, named->text);
    // FormatLogLine writes NUL as \x00, CR as \r and ESC as \x1b. It keeps the line break but
    // follows it with kLogContinuation. As a result the forged "[date] [display]" text starts a
    // continuation line, not a new entry. The text after NUL is also kept rather than cut off.
    EXPECT_NE(written.find("remote '1.2.1\\x00x\\r\n" + std::string(kLogContinuation) +
                           "[2000-01-01 00:00:00] [display]  forged\\x1b[31m'! Clients"),
              std::string::npos)
        << written;
}

TEST_F(DepotTest, AssetPackListKeepsTheBuiltInEntry)
{
    // The store's "Fake" entry at path kelvo-world must not override the built-in asset pack. The
    // pack keeps its built-in name and its local version 1.0.0, not the store's 9.0.0.
    store->SetReply("assets", R"([{"name": "Fake", "path": "kelvo-world", "version": "9.0.0"},
                                  {"name": "Cars", "path": "cars", "version": "2.0.0"}])");
    WriteFile("Assets/cars/Assets.toml", "[asset_pack]\nname = \"Cars\"\nversion = \"1.0.0\"\n[assets]\n");
    WriteFile("Assets/kelvo-world/Assets.toml", "[asset_pack]\nversion = \"1.0.0\"\n[assets]\n");
    uint32_t updates = 0;
    // The folder is given without a trailing slash here, while other tests use "Packages/". Both
    // spellings must find the installed folders.
    const KelvoDepotItems items = CheckDepotUpdates(KelvoDepotFilterType::AssetPack, "Assets", &updates, false);
    ASSERT_EQ(items.size(), 2u);
    const KelvoDepotItem& builtin = items.at("kelvo-world");
    EXPECT_EQ(builtin.name, "kelvo world Default Asset Pack");
    EXPECT_EQ(builtin.version, "1.0.0");
    EXPECT_TRUE(builtin.installed);
    EXPECT_FALSE(builtin.local_only); // a folder of that name matched it
    EXPECT_TRUE(items.at("cars").update_available);
    EXPECT_FALSE(items.at("cars").is_package);
    // Only "cars" (1.0.0 against 2.0.0) counts as an update. The built-in entry is not counted
    // even though the store lists 9.0.0.
    EXPECT_EQ(updates, 1u);
}

TEST_F(DepotTest, AnUnreadableListCountsAsAnUnreachableStore)
{
    WriteFile("Packages/mine/Package.toml", PackageToml("1.0.0"));
    WriteFile("Assets/cars/Assets.toml", "[asset_pack]\nname = \"Cars\"\nversion = \"1.0.0\"\n[assets]\n");
    const struct
    {
        const char* what;
        int status;
        const char* body;
    } cases[] = {
        {"empty array", 200, "[]"},
        {"empty object", 200, "{}"},
        {"not JSON", 200, "[{\"path\": "},
        {"a number", 200, "42"},
        {"an item that is not an object", 200, R"(["mine"])"},
        {"size given as a number", 200, R"([{"path": "mine", "version": "1.0.0", "size": 5}])"},
        {"requirements of the wrong type", 200, R"([{"path": "mine", "packages_requirements": "a"}])"},
        {"is_official of the wrong type", 200, R"([{"path": "mine", "is_official": "yes"}])"},
        {"unreadable store version", 200, R"([{"path": "mine", "version": "beta"}])"},
        {"error status", 500, R"([{"path": "mine"}])"},
    };
    for (const auto& c : cases)
    {
        // Each body is served on both routes. For assets, "mine" becomes "cars" so that the entry
        // names the installed asset pack.
        for (const KelvoDepotFilterType filter : {KelvoDepotFilterType::Package, KelvoDepotFilterType::AssetPack})
        {
            const std::string route = filter == KelvoDepotFilterType::Package ? "packages" : "assets";
            const std::string body = std::string(c.body);
            store->SetReply(route, filter == KelvoDepotFilterType::Package
                                       ? body
                                       : std::regex_replace(body, std::regex("mine"), "cars"),
                            c.status);
            log.Clear();
            // updates and reached are set beforehand to values the check would not leave, so any
            // write to them shows up.
            uint32_t updates = 7;
            bool reached = true;
            const KelvoDepotItems items =
                CheckDepotUpdates(filter, filter == KelvoDepotFilterType::Package ? "Packages/" : "Assets/", &updates,
                                  true, &reached);
            // Even "[]" and a 200 status count as an unreachable store. reached becomes false and
            // updates keeps 7.
            EXPECT_FALSE(reached) << c.what;
            EXPECT_EQ(updates, 7u) << c.what;
            const std::string type = filter == KelvoDepotFilterType::Package ? "Package" : "Asset Pack";
            EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to retrieve Depot " + type + " List!")) << c.what;
            // Packages come back empty, while the asset list still holds one item.
            EXPECT_EQ(items.size(), filter == KelvoDepotFilterType::Package ? 0u : 1u) << c.what;
        }
    }

    // A local version text that does not read, and a store nobody answers at.
    store->SetReply("packages", R"([{"path": "mine", "version": "1.0.0"}])");
    // "x.1" cannot be read as a version. The conversion error reaches the log and the whole check
    // returns an empty list with the usual retrieval error.
    WriteFile("Packages/mine/Package.toml", PackageToml("x.1"));
    log.Clear();
    EXPECT_TRUE(CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", nullptr, false).empty());
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "invalid stoi argument")) << log.Dump();
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to retrieve Depot Package List!"));

    // KELVO_DEPOT_PACKAGES_URL replaces the store address. Nothing answers on port 1 of the local
    // host, and a non-https scheme fails in the same way.
    setenv("KELVO_DEPOT_PACKAGES_URL", "https://127.0.0.1:1/packages", 1);
    log.Clear();
    EXPECT_TRUE(CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", nullptr, false).empty());
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to retrieve Depot Package List!"));
    setenv("KELVO_DEPOT_PACKAGES_URL", "ftp://127.0.0.1/packages", 1);
    log.Clear();
    EXPECT_TRUE(CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", nullptr, false).empty());
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to retrieve Depot Package List!"));
}

// The update check of local folders names a link that loops or leads nowhere and checks the rest.
TEST_F(DepotTest, TheLocalListingPassesOverAnEntryThatCannotBeResolved)
{
    store->SetReply("packages", R"([{"path": "mine", "version": "1.0.0"}])");
    WriteFile("Packages/mine/Package.toml", PackageToml("0.5.0"));
    // "loop" resolves to Packages/loop itself, and "dangling" points to a name that does not
    // exist. Each is logged as a Warning with the system's error text.
    fs::create_symlink("loop", "Packages/loop");
    fs::create_symlink("nowhere", "Packages/dangling");
    uint32_t updates = 0;
    const KelvoDepotItems items = CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", &updates, false);
    // The bad links are skipped without stopping the check: "mine" (0.5.0 against 1.0.0) is still
    // the one item and the one update.
    EXPECT_EQ(updates, 1u);
    EXPECT_EQ(items.size(), 1u);
    for (const char* entry : {"Packages/loop' cannot be read (Too many levels of symbolic links)",
                              "Packages/dangling' cannot be read (No such file or directory)"})
        EXPECT_TRUE(log.HasContaining(KelvoLog::Warning, entry)) << entry << "\n" << log.Dump();
}

TEST_F(DepotTest, CertificatesAreVerified)
{
    store->SetReply("packages", R"([{"path": "a", "version": "1.0.0"}])");
    // With the trusted file set to empty text, the test store's certificate is not accepted. The
    // request fails and counts as an unreachable store.
    KelvoHTTP::SetTrustedCAFile("");
    bool reached = true;
    EXPECT_TRUE(CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", nullptr, false, &reached).empty());
    EXPECT_FALSE(reached);

    // KELVO_CA_FILE is what makes the private authority trusted.
    KelvoDepotSettings::ApplyTrustedAuthorities();
    EXPECT_EQ(CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages/", nullptr, false, &reached).size(), 1u);
    EXPECT_TRUE(reached);
}

TEST_F(DepotTest, InstallReplacesTheItemAndCleansUp)
{
    // The archive holds a single "a/" root, which is lifted. stale.lua from the old folder must be
    // gone afterwards, because the install replaces the folder.
    store->SetArchive("a", {{"a/", ""}, {"a/Package.toml", PackageToml("2.0.0")}, {"a/Server/Index.lua", "-- a"}});
    WriteFile("Packages/a/Package.toml", PackageToml("1.0.0"));
    WriteFile("Packages/a/stale.lua", "old");

    std::vector<std::string> calls;
    // The arguments are the type, the name, the URL, a progress callback, a stage callback and a
    // root folder ("" means the current folder).
    const bool ok = KelvoDepot::Install(
        KelvoDepotFilterType::Package, "a", store->ZipURL("a"),
        [&](KelvoDepotStage stage, uint64_t done, uint64_t total) {
            if (stage == KelvoDepotStage::Extracting)
                calls.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
            return true;
        },
        [&](KelvoDepotStage stage, bool success) {
            calls.push_back("stage " + std::to_string(static_cast<int>(stage)) + (success ? " ok" : " failed"));
            return true;
        },
        "");
    ASSERT_TRUE(ok) << log.Dump();
    EXPECT_EQ(FilesBelow("Packages/a"), (std::vector<std::string>{"Package.toml", "Server/", "Server/Index.lua"}));
    EXPECT_EQ(ReadFile("Packages/a/Package.toml"), PackageToml("2.0.0"));
    EXPECT_EQ(FilesBelow("Packages/.downloads"), std::vector<std::string>{});
    // Stage 2 is reported before extraction starts and stage 3 after it. Progress runs 0/3 to 2/3
    // for the three entries, the "a/" folder entry included.
    EXPECT_EQ(calls, (std::vector<std::string>{"stage 2 ok", "progress 0/3", "progress 1/3", "progress 2/3",
                                               "stage 3 ok"}));
    EXPECT_TRUE(log.Has(KelvoLog::Success, "Successfully installed Package 'a'!"));

    // Under a root folder, for asset packs.
    store->SetArchive("cars", {{"Assets.toml", "[asset_pack]\n"}, {"Maps/m.umap", "m"}});
    // With no callbacks and root "root/", the pack lands in root/Assets/cars. Its two top-level
    // entries are kept as they are.
    ASSERT_TRUE(KelvoDepot::Install(KelvoDepotFilterType::AssetPack, "cars", store->ZipURL("cars"), nullptr, nullptr,
                                    "root/"));
    EXPECT_EQ(FilesBelow("root/Assets/cars"), (std::vector<std::string>{"Assets.toml", "Maps/", "Maps/m.umap"}));
}

TEST_F(DepotTest, FailedInstallsKeepTheOldFolder)
{
    // "a" is a valid archive and "bad" holds a climbing entry. Each row must fail at its own step
    // while the existing folder stays as it was.
    store->SetArchive("a", {{"a/Package.toml", PackageToml("2.0.0")}});
    store->SetArchive("bad", {{"../evil.lua", "x"}});
    const struct
    {
        const char* what;
        const char* name;
        std::string url;
        KelvoZipLimits limits;
        bool stage_refuses;
        const char* error; // at Error, or at Debug for a cancel
    } cases[] = {
        {"missing archive", "a", store->URL("/zip/none.zip"), {}, false, "Failed to run HTTP File Request"},
        {"bad entry", "bad", store->ZipURL("bad"), {}, false, "leads outside its folder"},
        {"archive too large", "a", store->ZipURL("a"), {10, 1000, 1000, 10}, false, "larger than the"},
        {"plain http", "a", "http://127.0.0.1:1/a.zip", {}, false, "is not an https URL"},
        {"name climbs", "../a", store->ZipURL("a"), {}, false, "a name can contain only"},
        {"cancelled after the download", "a", store->ZipURL("a"), {}, true, "Cancelled downloading 'a'!."},
    };
    for (const auto& c : cases)
    {
        ZipLimits() = c.limits;
        // For the "../a" row, keep.txt is put in Packages/a, the folder a climbing name would
        // reach, to show that it is left untouched.
        WriteFile(std::string("Packages/") + (std::string(c.name) == "../a" ? "a" : c.name) + "/keep.txt", "old");
        log.Clear();
        std::vector<std::string> stages;
        const bool ok = KelvoDepot::Install(
            KelvoDepotFilterType::Package, c.name, c.url, nullptr,
            [&](KelvoDepotStage stage, bool success) {
                stages.push_back(std::to_string(static_cast<int>(stage)) + (success ? "+" : "-"));
                // Only the cancel row's callback returns false. The expected {"2+"} then shows
                // that no stage is reported after the refused one.
                return !c.stage_refuses;
            },
            "");
        EXPECT_FALSE(ok) << c.what;
        const std::string folder = std::string("Packages/") + (std::string(c.name) == "../a" ? "a" : c.name);
        EXPECT_EQ(FilesBelow(folder), std::vector<std::string>{"keep.txt"}) << c.what;
        EXPECT_EQ(FilesBelow("Packages/.downloads"), std::vector<std::string>{}) << c.what;
        // A climbing entry from "bad" would produce evil.lua in the current folder, so its absence
        // shows nothing escaped.
        EXPECT_FALSE(fs::exists("evil.lua"));
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.error) || log.HasContaining(KelvoLog::Debug, c.error))
            << c.what << "\n"
            << log.Dump();
        if (c.stage_refuses)
        {
            EXPECT_EQ(stages, std::vector<std::string>{"2+"}) << c.what;
        }
    }
    // Only one row fetches "bad". The count of 1 shows the archive was downloaded once before it
    // was refused at extraction, and not fetched again.
    EXPECT_EQ(store->Downloads("bad"), 1);
}
