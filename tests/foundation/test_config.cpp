// Config.toml reading, the template, the range checks and the command-line options.
#include "TestSupport.h"
#include "foundation/Globals.h"
#include "foundation/Log.h"
#include "foundation/PersonFile.h"
#include "foundation/ServerConfig.h"

#include "../foundation/PlacedFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using kelvo::test::ExpectedConfigText;
using kelvo::test::ReadFile;
using kelvo::test::TempDir;
using kelvo::test::WriteFile;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace config_tests
{
class Config : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        CloseLogFile();
        g_LogFolder = dir_.Path().string();
        g_LogVerbose = false;
        ServerConfig = KelvoServerConfig{};
    }
    void TearDown() override
    {
        CloseLogFile();
        g_LogFolder.clear();
        g_LogVerbose = true;
        g_LogColorful = true;
        g_Profiling = false;
        ServerConfig = KelvoServerConfig{};
    }

    std::string Path() const { return dir_.File("Config.toml"); }
    std::string LogText() const { return ReadFile(LogFilePath()); }
    bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    TempDir dir_;
};

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}
} // namespace config_tests
using namespace config_tests;

TEST_F(Config, MissingFileIsCreatedFromTheTemplate)
{
    LoadConfig(Path());
    EXPECT_TRUE(Logged("[warning]  Config.toml not found! Creating a new one!"));
    EXPECT_EQ(ReadFile(Path()), ExpectedConfigText());
    struct stat info
    {
    };
    ASSERT_EQ(stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the join password";
}

TEST_F(Config, ValidFileReadsBackUnchanged)
{
    KelvoServerConfig c;
    c.name = "My \"quoted\" \\ server\twith\ncontrols";
    c.description = "d";
    c.password = "pa\"ss";
    c.max_players = 12;
    c.port = 9000;
    c.query_port = 9001;
    c.announce = false;
    c.tick_rate = 16;
    c.log_level = 3;
    c.game_mode = "sandbox";
    c.packages = {"a", "b\\c"};
    c.assets = {"pack"};
    c.map = "kelvo-world::Other";
    c.banned_ips = {"10.0.0.1"};
    const std::string text = BuildConfigText(c);
    WriteFile(Path(), text);

    LoadConfig(Path());
    EXPECT_EQ(ServerConfig.name, c.name);
    EXPECT_EQ(ServerConfig.password, c.password);
    EXPECT_EQ(ServerConfig.packages, c.packages);
    EXPECT_EQ(ServerConfig.banned_ips, c.banned_ips);
    EXPECT_FALSE(ServerConfig.announce);
    EXPECT_EQ(ServerConfig.tick_rate, 16);
    ValidateConfig();
    SaveConfig(Path());
    EXPECT_EQ(ReadFile(Path()), text);
    EXPECT_TRUE(LogText().empty()) << LogText();
}

TEST_F(Config, MissingKeyIsAddedWithAWarning)
{
    std::string text = ExpectedConfigText();
    text = Replace(text, "    banned_ips = [\n        \n    ]\n", "");
    text = Replace(text, "port =              7777", "port =              7800");
    WriteFile(Path(), text);
    EXPECT_TRUE(LoadConfig(Path()));
    EXPECT_TRUE(Logged("banned_ips")) << LogText();
    EXPECT_TRUE(Logged("Adding the missing key to Config.toml...")) << LogText();
    EXPECT_EQ(ServerConfig.port, 7800);
    EXPECT_EQ(ReadFile(Path()), ExpectedConfigText(7800));
    // The operator's own text is kept aside before the rewrite.
    EXPECT_EQ(ReadFile(Path() + ".bak"), text);
}

TEST_F(Config, WrongTypeKeepsTheCurrentValue)
{
    struct Case
    {
        std::string from, to;
        bool (*kept)(const KelvoServerConfig&);
    };
    const Case cases[] = {
        {"port =              7777", "port =              \"8000\"",
         [](const KelvoServerConfig& c) { return c.port == 7001; }},
        {"announce =          true", "announce =          1",
         [](const KelvoServerConfig& c) { return !c.announce; }},
        {"packages = [\n        \n    ]", "packages = [ \"a\", 2 ]",
         [](const KelvoServerConfig& c) { return c.packages == std::vector<std::string>{"kept"}; }},
        {"name =              \"kelvo world server\"", "name =              5",
         [](const KelvoServerConfig& c) { return c.name == "current"; }},
    };
    for (const Case& c : cases)
    {
        ServerConfig = KelvoServerConfig{};
        ServerConfig.port = 7001;
        ServerConfig.announce = false;
        ServerConfig.packages = {"kept"};
        ServerConfig.name = "current";
        const std::string written = Replace(ExpectedConfigText(), c.from, c.to);
        WriteFile(Path(), written);
        EXPECT_TRUE(LoadConfig(Path())) << c.to;
        EXPECT_TRUE(Logged("[error]    Error parsing Config.toml:")) << c.to;
        EXPECT_TRUE(c.kept(ServerConfig)) << c.to;
        // The rewrite holds the kept value in its own type; the mistyped file is kept aside.
        EXPECT_EQ(ReadFile(Path()), BuildConfigText(ServerConfig));
        EXPECT_EQ(ReadFile(Path() + ".bak"), written) << c.to;
        CloseLogFile();
        std::filesystem::remove(LogFilePath());
    }
}

TEST_F(Config, IntegersAreReadInFullAndRangeChecked)
{
    struct Case
    {
        std::string from, to;
        const char* message; // nullptr: read without a message
        int32_t (*get)(const KelvoServerConfig&);
        int32_t expected;
    };
    const auto maxPlayers = [](const KelvoServerConfig& c) { return c.max_players; };
    const auto port = [](const KelvoServerConfig& c) { return c.port; };
    const auto tickRate = [](const KelvoServerConfig& c) { return c.tick_rate; };
    const auto perAddress = [](const KelvoServerConfig& c) { return c.max_connections_per_address; };
    const auto httpPerAddress = [](const KelvoServerConfig& c) { return c.max_http_connections_per_address; };
    const Case cases[] = {
        // An operator behind one NAT address raises the per-address caps.
        {"max_connections_per_address = 8", "max_connections_per_address = 40", nullptr, perAddress, 40},
        {"max_connections_per_address = 8", "max_connections_per_address = 0",
         "Max Connections per Address must be between 1 and 999.", perAddress, 8},
        {"max_http_connections_per_address = 16", "max_http_connections_per_address = 64", nullptr,
         httpPerAddress, 64},
        {"max_http_connections_per_address = 16", "max_http_connections_per_address = 4294967312",
         "Max HTTP Connections per Address must be between 1 and 1024.", httpPerAddress, 16},
        // Low 32 bits of these are 1 and 10: in range, had they been cut.
        {"max_players =       64", "max_players =       4294967297", "Max Players must be between 1 and 999.",
         maxPlayers, 64},
        {"max_players =       64", "max_players =       4294967306", "Max Players must be between 1 and 999.",
         maxPlayers, 64},
        {"max_players =       64", "max_players =       500", nullptr, maxPlayers, 500},
        {"port =              7777", "port =              4294975072", "Port must be between 1024 and 65535.", port,
         7777},
        {"tick_rate =         33", "tick_rate =         9223372036854775807", "Tick Rate must be greater than 0.",
         tickRate, 33},
        {"tick_rate =         33", "tick_rate =         -4294967295", "Tick Rate must be greater than 0.", tickRate,
         33},
    };
    for (const Case& c : cases)
    {
        ServerConfig = KelvoServerConfig{};
        CloseLogFile();
        std::filesystem::remove(LogFilePath());
        std::filesystem::remove(Path() + ".bak");
        const std::string written = Replace(ExpectedConfigText(), c.from, c.to);
        WriteFile(Path(), written);
        LoadConfig(Path());
        EXPECT_EQ(c.get(ServerConfig), c.expected) << c.to;
        EXPECT_EQ(ReadFile(Path()), BuildConfigText(ServerConfig)) << c.to;
        if (c.message)
        {
            EXPECT_TRUE(Logged(std::string("[error]    Configuration: ") + c.message)) << c.to << LogText();
            // The corrected value replaces the operator's in the file, so the operator's text is
            // kept aside first, as for a missing key or a wrong type.
            EXPECT_EQ(ReadFile(Path() + ".bak"), written) << c.to;
        }
        else
        {
            EXPECT_TRUE(LogText().empty()) << LogText();
            EXPECT_FALSE(std::filesystem::exists(Path() + ".bak")) << c.to;
        }
    }
}

TEST_F(Config, CutDescriptionStaysReadable)
{
    // 126 ASCII bytes and a two-byte character: a cut at 127 bytes would split it.
    ServerConfig.description = std::string(126, 'a') + "\xC3\xA9";
    ServerConfig.name = "caf\xC3\xA9";
    ValidateConfig();
    EXPECT_EQ(ServerConfig.description, std::string(126, 'a'));
    ASSERT_TRUE(SaveConfig(Path()));
    ServerConfig = KelvoServerConfig{};
    LoadConfig(Path());
    EXPECT_FALSE(Logged("Error parsing Config.toml")) << LogText();
    EXPECT_EQ(ServerConfig.description, std::string(126, 'a'));
    EXPECT_EQ(ServerConfig.name, "caf\xC3\xA9");
}

TEST_F(Config, UnparsableFileStopsTheStartAndIsLeftAlone)
{
    struct Case
    {
        const char* text;
        const char* line; // the parse error names the line
    };
    const Case cases[] = {
        {"[server]\nport = 9000\npassword = \"x\"\nname = \"x\n", "4"},
        {"[server\nname = \"x\"\n", "1"},
        {"[server]\nport = 9000\n[world]\nmap = \n", "4"},
    };
    for (const Case& c : cases)
    {
        std::filesystem::remove(Path() + ".bak");
        ServerConfig = KelvoServerConfig{};
        WriteFile(Path(), c.text);
        EXPECT_FALSE(LoadConfig(Path())) << c.text;
        EXPECT_TRUE(Logged("Error parsing Config.toml:")) << c.text;
        EXPECT_TRUE(Logged(std::string(" ") + c.line + " | ")) << c.text << LogText();
        EXPECT_EQ(ReadFile(Path()), c.text);
        EXPECT_FALSE(std::filesystem::exists(Path() + ".bak")) << c.text;
        EXPECT_EQ(ServerConfig.port, 7777) << "nothing of a broken file is half-applied";
    }
}

// Each mend keeps the text it replaces: the newest as Config.toml.bak, every earlier one (the
// operator's own Config.toml.bak included) under the next free number.
TEST_F(Config, EveryMendKeepsItsOwnBackup)
{
    WriteFile(Path() + ".bak", "# the operator's own copy\n");
    const struct
    {
        std::string text;
        const char* older; // where the earlier Config.toml.bak went
    } mends[] = {
        {Replace(Replace(ExpectedConfigText(), "    banned_ips = [\n        \n    ]\n", ""),
                 "port =              7777", "port =              7800"),
         ".bak.1"},
        {Replace(ExpectedConfigText(), "port =              7777", "port =              \"8000\""), ".bak.2"},
    };
    for (const auto& mend : mends)
    {
        SCOPED_TRACE(mend.older);
        CloseLogFile();
        std::filesystem::remove(LogFilePath());
        WriteFile(Path(), mend.text);
        ASSERT_TRUE(LoadConfig(Path()));
        EXPECT_EQ(ReadFile(Path() + ".bak"), mend.text);
        EXPECT_TRUE(Logged("Config.toml was copied to " + Path() +
                           ".bak before it is rewritten. The earlier " + Path() + ".bak was moved to " +
                           Path() + mend.older + "."))
            << LogText();
    }
    EXPECT_EQ(ReadFile(Path() + ".bak.1"), "# the operator's own copy\n");
    EXPECT_EQ(ReadFile(Path() + ".bak.2"), mends[0].text);
    EXPECT_FALSE(std::filesystem::exists(Path() + ".bak.3"));
}

// A Config.toml that is there but cannot be read as a settings file stops the start as one that
// does not parse does: an Error line names it, and it is neither waited on, read without end,
// replaced by the defaults nor copied.
TEST_F(Config, AFileThatCannotBeReadStopsTheStartAndIsLeftAlone)
{
    namespace fs = std::filesystem;
    for (const kelvo::test::PlacedCase& c : kelvo::test::kPlacedCases)
    {
        SCOPED_TRACE(c.label);
        fs::remove_all(Path());
        CloseLogFile();
        fs::remove(LogFilePath());
        kelvo::test::Place(c.kind, Path(), kManifestFileBound);
        const fs::file_type placed = fs::symlink_status(Path()).type();
        ServerConfig = KelvoServerConfig{};
        ServerConfig.port = 39922;
        {
            // A reader that waits on the FIFO is let go after a while, and the case fails.
            kelvo::test::FifoRelease release(c.kind == kelvo::test::Placed::Fifo
                                                 ? std::vector<fs::path>{Path()}
                                                 : std::vector<fs::path>{});
            EXPECT_FALSE(LoadConfig(Path()));
        }
        EXPECT_TRUE(Logged("[error]    Could not read " + Path() + ": " + c.reason)) << LogText();
        EXPECT_EQ(fs::symlink_status(Path()).type(), placed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(Path() + ".bak")));
        EXPECT_EQ(ServerConfig.port, 39922) << "nothing is read from it";
    }
}

// The same for a file the server's user may not read; root reads it all the same.
TEST_F(Config, AFileTheServerMayNotReadStopsTheStart)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads a file of mode 000";
    const std::string text = ExpectedConfigText(39922);
    WriteFile(Path(), text);
    ASSERT_EQ(::chmod(Path().c_str(), 0), 0);
    EXPECT_FALSE(LoadConfig(Path()));
    ASSERT_EQ(::chmod(Path().c_str(), 0600), 0);
    EXPECT_TRUE(Logged("[error]    Could not read " + Path() + ": Permission denied")) << LogText();
    EXPECT_EQ(ReadFile(Path()), text);
    EXPECT_FALSE(std::filesystem::exists(Path() + ".bak"));
}

// A rewrite at load that would change the text (a comment, a key of the operator's own, other line
// ends) keeps the earlier text as Config.toml.bak first; a file already in the template's form
// gets no copy, so an edit costs one copy, never one per start; a deliberate save makes none.
// A file in the template's form is not rewritten, but it holds the join password all the same:
// one that others may read is made private, as a rewrite would have left it.
TEST_F(Config, AnUnchangedFileIsNotRewrittenAndIsKeptPrivate)
{
    const std::string mine = ExpectedConfigText(39922);
    WriteFile(Path(), mine);
    ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
    struct stat before
    {
    };
    ASSERT_EQ(stat(Path().c_str(), &before), 0);
    ASSERT_TRUE(LoadConfig(Path()));
    struct stat after
    {
    };
    ASSERT_EQ(stat(Path().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
    EXPECT_EQ(ReadFile(Path()), mine);
    EXPECT_FALSE(std::filesystem::exists(Path() + ".bak"));
}

TEST_F(Config, ARewriteThatChangesTheTextKeepsItFirstAndOnlyOnce)
{
    namespace fs = std::filesystem;
    const std::string mine = ExpectedConfigText(39922);
    std::string crlf;
    for (char ch : mine)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"a comment of the operator's", "# the LAN party server\n" + mine},
        {"a key of the operator's own", Replace(mine, "[world]\n", "[world]\n    motd = \"welcome\"\n")},
        {"Windows line ends", crlf},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (const char* copy : {".bak", ".bak.1"})
            fs::remove(Path() + copy);
        CloseLogFile();
        fs::remove(LogFilePath());
        WriteFile(Path(), c.text);
        ServerConfig = KelvoServerConfig{};
        ASSERT_TRUE(LoadConfig(Path()));
        EXPECT_EQ(ServerConfig.port, 39922);
        EXPECT_EQ(ReadFile(Path()), mine);
        EXPECT_EQ(ReadFile(Path() + ".bak"), c.text);
        EXPECT_TRUE(Logged(Path() + " was copied to " + Path() + ".bak before it is rewritten.")) << LogText();
        // The next start finds the template's text: nothing to keep. Nor does a save keep a copy.
        CloseLogFile();
        fs::remove(LogFilePath());
        ASSERT_TRUE(LoadConfig(Path()));
        ASSERT_TRUE(SaveConfig(Path()));
        EXPECT_FALSE(fs::exists(Path() + ".bak.1"));
        EXPECT_EQ(ReadFile(Path() + ".bak"), c.text);
        EXPECT_TRUE(LogText().empty()) << LogText();
    }
}

TEST_F(Config, MissingTableIsAddedAndTheFileKeptAside)
{
    const char* files[] = {
        "[world]\nmap = \"m\"\n",   // no [server] table
        "[server]\nname = \"x\"\n", // no [world] table
        "server = 5\n[world]\n",     // [server] is not a table
    };
    for (const char* text : files)
    {
        std::filesystem::remove(Path() + ".bak");
        WriteFile(Path(), text);
        EXPECT_TRUE(LoadConfig(Path())) << text;
        EXPECT_EQ(ReadFile(Path() + ".bak"), text);
        EXPECT_EQ(ReadFile(Path()), BuildConfigText(ServerConfig));
    }
}

TEST_F(Config, PasswordNeverReachesTheLog)
{
    const std::string files[] = {
        "[server]\npassword = \"s3cr3t-word\n",       // unterminated text
        "[server]\npassword = s3cr3t-word\n",         // not a TOML value
        "[server]\n\"password\" = 738291\n[world]\n", // wrong type (quoted key)
        // a long line is shown cut around the fault (a bad escape), its key still in front
        "[server]\npassword = \"" + std::string(80, 'a') + "s3cr3t-word\\q\"\n",
    };
    for (const std::string& text : files)
    {
        WriteFile(Path(), text);
        LoadConfig(Path());
        const std::string log = LogText();
        EXPECT_TRUE(Logged("Error parsing Config.toml:")) << text;
        EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
        EXPECT_EQ(log.find("738291"), std::string::npos) << log;
    }
    // Only a value is masked: the warning about a missing password key stays readable.
    CloseLogFile();
    std::filesystem::remove(LogFilePath());
    WriteFile(Path(), "[server]\nname = \"x\"\n[world]\n");
    LoadConfig(Path());
    EXPECT_TRUE(Logged("key \"password\" not found")) << LogText();
}

TEST_F(Config, FailedWriteIsAnError)
{
    EXPECT_FALSE(SaveConfig(dir_.File("missing-folder/Config.toml")));
    EXPECT_TRUE(Logged("[error]    Could not write")) << LogText();
}

TEST_F(Config, Validation)
{
    struct Case
    {
        void (*set)(KelvoServerConfig&);
        const char* message; // nullptr: no message
        void (*check)(const KelvoServerConfig&);
    };
    const Case cases[] = {
        {[](KelvoServerConfig& c) { c.log_level = 0; }, "Configuration: Log Level must be between 1 and 3.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.log_level, 1); }},
        {[](KelvoServerConfig& c) { c.log_level = 4; }, "Configuration: Log Level must be between 1 and 3.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.log_level, 1); }},
        {[](KelvoServerConfig& c) { c.max_players = 0; },
         "Configuration: Max Players must be between 1 and 999.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.max_players, 64); }},
        {[](KelvoServerConfig& c) { c.max_players = 1000; },
         "Configuration: Max Players must be between 1 and 999.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.max_players, 64); }},
        {[](KelvoServerConfig& c) { c.port = 80; }, "Configuration: Port must be between 1024 and 65535.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.port, 7777); }},
        {[](KelvoServerConfig& c) { c.port = c.query_port = 7778; },
         "Configuration: QueryPort must be different from Port.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.query_port, 7779); }},
        {[](KelvoServerConfig& c) { c.port = c.query_port = 65535; },
         "Configuration: QueryPort must be between 1024 and 65535.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.query_port, 7778); }},
        {[](KelvoServerConfig& c) { c.query_port = 100; },
         "Configuration: QueryPort must be between 1024 and 65535.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.query_port, 7778); }},
        {[](KelvoServerConfig& c) { c.tick_rate = 0; }, "Configuration: Tick Rate must be greater than 0.",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.tick_rate, 33); }},
        {[](KelvoServerConfig& c) { c.description = std::string(200, 'd'); }, nullptr,
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.description, std::string(127, 'd')); }},
        // Cut at a character boundary: 100 two-byte characters keep 63 of them (126 bytes).
        {[](KelvoServerConfig& c) {
             c.description.clear();
             for (int i = 0; i < 100; ++i)
                 c.description += "\xC3\xA9";
         },
         nullptr, [](const KelvoServerConfig& c) { EXPECT_EQ(c.description.size(), 126u); }},
        {[](KelvoServerConfig& c) { c.description = std::string(125, 'd') + "\xE2\x98\xBA"; }, nullptr,
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.description, std::string(125, 'd')); }},
        {[](KelvoServerConfig& c) { c.password = "abc"; }, nullptr,
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.password_hash, 2917472u); }},
        {[](KelvoServerConfig& c) { c.password_hash = 5; }, nullptr,
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.password_hash, 5u); }}, // empty password keeps the hash
    };
    for (const Case& c : cases)
    {
        ServerConfig = KelvoServerConfig{};
        CloseLogFile();
        std::filesystem::remove(LogFilePath());
        c.set(ServerConfig);
        ValidateConfig();
        if (c.message)
            EXPECT_TRUE(Logged(std::string("[error]    ") + c.message)) << c.message;
        else
            EXPECT_TRUE(LogText().empty()) << LogText();
        c.check(ServerConfig);
    }
}

// The texts every joining player is sent in the server information (name, description, map, asset
// packs) keep to their share of one message: one that would not is put back to its default like
// any other out-of-range setting, whichever of them it is, and whether it came from the file or an
// option.
TEST_F(Config, ServerInformationTextsAreBounded)
{
    const std::size_t limit = kServerInfoSettingsLimit;
    const std::string huge(2000000, 'n');
    struct Case
    {
        const char* what;
        void (*set)(KelvoServerConfig&, const std::string& huge);
        const char* message; // nullptr: kept without a message
        void (*check)(const KelvoServerConfig&);
    };
    const Case cases[] = {
        {"a name of two million characters", [](KelvoServerConfig& c, const std::string& h) { c.name = h; },
         "Configuration: The setting 'name' does not fit the server information",
         [](const KelvoServerConfig& c) {
             EXPECT_EQ(c.name, "kelvo world server");
             EXPECT_EQ(c.map, "kelvo-world::TestingMap");
         }},
        {"a map as long", [](KelvoServerConfig& c, const std::string& h) { c.map = h; },
         "Configuration: The setting 'map' does not fit the server information",
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.map, "kelvo-world::TestingMap"); }},
        {"asset packs as long together",
         [](KelvoServerConfig& c, const std::string& h) { c.assets.assign(4, h.substr(0, h.size() / 4)); },
         "Configuration: The setting 'assets' does not fit the server information", [](const KelvoServerConfig& c) { EXPECT_TRUE(c.assets.empty()); }},
        // Cut to its travelling size first: never refused for its length.
        {"a description as long", [](KelvoServerConfig& c, const std::string& h) { c.description = h; }, nullptr,
         [](const KelvoServerConfig& c) { EXPECT_EQ(c.description.size(), 127u); }},
        {"a name that leaves just room for the rest",
         [](KelvoServerConfig& c, const std::string&) {
             c.name = std::string(kServerInfoSettingsLimit - ServerInfoSettingsSize(c) + c.name.size(), 'x');
         },
         nullptr, [](const KelvoServerConfig& c) { EXPECT_EQ(ServerInfoSettingsSize(c), kServerInfoSettingsLimit); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // As a command-line option would set it.
        ServerConfig = KelvoServerConfig{};
        CloseLogFile();
        std::filesystem::remove(LogFilePath());
        c.set(ServerConfig, huge);
        ValidateConfig();
        if (c.message)
            EXPECT_TRUE(Logged(std::string("[error]    ") + c.message)) << LogText().substr(0, 300);
        else
            EXPECT_FALSE(Logged("[error]")) << LogText().substr(0, 300);
        c.check(ServerConfig);
        EXPECT_LE(ServerInfoSettingsSize(ServerConfig), limit);

        // As the file holds it: mended like an out-of-range number, the operator's file kept aside.
        KelvoServerConfig written;
        c.set(written, huge);
        ServerConfig = KelvoServerConfig{};
        CloseLogFile();
        std::filesystem::remove(LogFilePath());
        std::filesystem::remove(Path() + ".bak");
        const std::string text = BuildConfigText(written);
        WriteFile(Path(), text);
        ASSERT_TRUE(LoadConfig(Path()));
        if (c.message)
        {
            EXPECT_TRUE(Logged(std::string("[error]    ") + c.message));
            EXPECT_EQ(ReadFile(Path() + ".bak"), text);
            c.check(ServerConfig);
        }
        else
            EXPECT_FALSE(std::filesystem::exists(Path() + ".bak"));
        EXPECT_EQ(ReadFile(Path()), BuildConfigText(ServerConfig));
    }
}

TEST_F(Config, CommandLineOptions)
{
    std::vector<const char*> args = {"KelvoWorldServer",
                                     "--name",
                                     "--port",
                                     "--packages",
                                     " a, ,b ",
                                     "--port",
                                     " +12",
                                     "--port",
                                     "8000",
                                     "--announce",
                                     "-1",
                                     "--offline",
                                     "2",
                                     "--save",
                                     "5",
                                     "--colorful",
                                     "0",
                                     "--profiling",
                                     "1",
                                     "--enables_input",
                                     "0",
                                     "--assets",
                                     "x,y",
                                     "--max_players",
                                     "0",
                                     "--password",
                                     "pw"};
    ServerOptionsResult r = ApplyServerOptions(static_cast<int>(args.size()), args.data());
    EXPECT_EQ(r.status, ServerOptionsResult::Ok);
    EXPECT_TRUE(r.save);
    EXPECT_EQ(ServerConfig.name, "--port"); // a value is never taken for an option
    EXPECT_EQ(ServerConfig.packages, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ServerConfig.assets, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(ServerConfig.port, 8000); // the last of several
    EXPECT_TRUE(ServerConfig.announce);
    EXPECT_TRUE(ServerConfig.offline);
    EXPECT_FALSE(ServerConfig.enables_input);
    EXPECT_EQ(ServerConfig.max_players, 0);
    EXPECT_EQ(ServerConfig.password, "pw");
    EXPECT_FALSE(g_LogColorful.load());
    EXPECT_TRUE(g_Profiling.load());
}

TEST_F(Config, CommandLineFailures)
{
    struct Case
    {
        std::vector<const char*> args;
        ServerOptionsResult::Status status;
        std::string argument;
    };
    const Case cases[] = {
        {{"s", "--bogus", "1"}, ServerOptionsResult::InvalidCommand, "--bogus"},
        {{"s", "--port"}, ServerOptionsResult::MissingArgument, "--port"},
        {{"s", "--name", "x", "--cli"}, ServerOptionsResult::InvalidCommand, "--cli"},
        {{"s", "--PORT", "1"}, ServerOptionsResult::InvalidCommand, "--PORT"},
        {{"s", "--save", "0"}, ServerOptionsResult::Ok, ""},
        // Texts that are not UTF-8 would make Config.toml unreadable at the next start.
        {{"s", "--description", "caf\xE9"}, ServerOptionsResult::InvalidText, "--description"},
        {{"s", "--name", "ok", "--name", "cut \xC3"}, ServerOptionsResult::InvalidText, "--name"},
        {{"s", "--password", "\xED\xA0\x80"}, ServerOptionsResult::InvalidText, "--password"},
        {{"s", "--name", "caf\xC3\xA9"}, ServerOptionsResult::Ok, ""},
    };
    for (const Case& c : cases)
    {
        ServerOptionsResult r = ApplyServerOptions(static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(r.status, c.status) << c.argument;
        EXPECT_EQ(r.argument, c.argument);
        EXPECT_FALSE(r.save);
    }
    // An integer is read whole: trailing characters are refused like a value without digits.
    for (const char* value : {"abc", "43112abc", "0x10", "12 ", "1.5", "", "-"})
    {
        const char* bad[] = {"s", "--port", value};
        EXPECT_THROW(ApplyServerOptions(3, bad), std::invalid_argument) << value;
    }
    const char* badSwitch[] = {"s", "--announce", "1yes"};
    EXPECT_THROW(ApplyServerOptions(3, badSwitch), std::invalid_argument);
    const char* big[] = {"s", "--query_port", "4294967296"};
    EXPECT_THROW(ApplyServerOptions(3, big), std::out_of_range);
}
