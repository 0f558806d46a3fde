// The command-line tool: driven in-process for the Depot commands, and as the built program
// through a pipe and under a pseudo-terminal for the prompt, the templates and the exit status.
#include "content/Depot.h"
#include "content/HTTPClient.h"
#include "content/Version.h"
#include "foundation/Globals.h"
#include "foundation/KelvoCLI.h"
#include "foundation/PersonFile.h"

#include "../content/ContentTestUtil.h"
#include "../foundation/TestSupport.h"
#include "../foundation/PlacedFiles.h"
#include "../content/MisbehavingPeer.h"
#include "DepotTestStore.h"
#include "../e2e/harness/WaitScale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

using namespace content_test;
using namespace depot_test;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace cli_tests
{
std::string PackageToml(const std::string& version)
{
    return "[package]\nname = \"P\"\nversion = \"" + version + "\"\ntype = \"script\"\n";
}

// A JSON array of the given object texts.
std::string JsonList(std::initializer_list<std::string> items)
{
    std::string text = "[";
    for (const std::string& item : items)
        text.append(text.size() > 1 ? "," : "").append(item);
    return text.append("]");
}

class CliTest : public StoreTest
{
protected:
    // A package list entry whose archive holds one root folder with a Package.toml.
    std::string Entry(const std::string& name, const std::string& version, const std::string& packages = "[]",
                      const std::string& assets = "[]")
    {
        store->SetArchive(name, {{name + "/Package.toml", PackageToml(version)}, {name + "/Server/Index.lua", ""}});
        return R"({"name": ")" + name + R"(", "path": ")" + name + R"(", "version": ")" + version +
               R"(", "download_url": ")" + store->ZipURL(name) + R"(", "packages_requirements": )" + packages +
               R"(, "assets_requirements": )" + assets + "}";
    }
};

struct ProgramResult
{
    int status = -1;
    std::string output;
};

// Reads fd until it ends (or the deadline, `limit` stretched for this build, passes), appending to
// out; stops early once `until` appears in out at or after `from` when it is not empty.
bool ReadUntil(int fd, std::string& out, const std::string& until, std::chrono::seconds limit, size_t from = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(limit);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (!until.empty() && out.find(until, from) != std::string::npos)
            return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got <= 0)
            return until.empty();
        out.append(buffer, static_cast<size_t>(got));
    }
    return false;
}

int WaitStatus(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(30));
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kServerBinary = std::string(KELVO_BINARY_DIR) + "/KelvoWorldServer";

// The server's arguments, made before the fork: the child of a process with other threads (a store
// serving) must not allocate, since an allocator lock another thread held at the fork stays held.
std::vector<char*> ServerArgv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kServerBinary.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

[[noreturn]] void ExecServer(const std::vector<char*>& argv)
{
    execv(kServerBinary.c_str(), argv.data());
    _exit(127);
}

// The program with its input from a pipe (closed after `input`) and its output into a pipe.
ProgramResult RunThroughPipe(const std::vector<std::string>& args, const std::string& input)
{
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    const std::vector<char*> argv = ServerArgv(args);
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[1]);
        close(out[0]);
        ExecServer(argv);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty())
    {
        EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(in[1]);
    ProgramResult result;
    ReadUntil(out[0], result.output, "", std::chrono::seconds(30));
    close(out[0]);
    result.status = WaitStatus(pid);
    return result;
}

// As the console shows it: each further line of the message as a continuation.
const std::string kHelp = kelvo::test::AsWritten(
    "Available commands:\n\t\t\t- stop\n\t\t\t- help\n\t\t\t- update [package|assets] NAME1, NAME2...\n\t\t\t- install "
    "[package|assets] NAME1, NAME2...\n\t\t\t- add [package|assets] NAME\n\t\t\t- check\n");
} // namespace cli_tests
using namespace cli_tests;

TEST_F(CliTest, RequirementCyclesInstallEachItemOnce)
{
    store->SetReply("packages", JsonList({Entry("a", "1.0.0", R"(["b"])", R"(["kelvo-world"])"), Entry("b", "2.0.0", R"(["a"])")}));
    store->SetReply("assets", "[]");
    EXPECT_TRUE(KelvoCLI::Execute("install package a"));
    EXPECT_EQ(store->Downloads("a"), 1);
    EXPECT_EQ(store->Downloads("b"), 1);
    EXPECT_EQ(ReadFile("Packages/a/Package.toml"), PackageToml("1.0.0"));
    EXPECT_EQ(ReadFile("Packages/b/Package.toml"), PackageToml("2.0.0"));
    EXPECT_FALSE(fs::exists("Packages/.downloads/a.zip"));
    const std::vector<std::string> expected = {
        "Installing Package 'a' - Version '1.0.0'!",
        "Downloading Package 'a' - 0 B / ",
        "Installing Package 'a' - 0%.",
        "Installing Package 'a' - 50%.",
        "Successfully installed Package 'a'!",
        "Installing '1' Packages dependencies of Package 'a'...",
        "Installing Package 'b' - Version '2.0.0'!",
        "Installing '1' Packages dependencies of Package 'b'...",
        "Installing '1' Asset Packs dependencies of Package 'a'...",
        "Skipping updating Asset Pack 'kelvo-world'. Already updated - Version '1.0.0'.",
    };
    const auto& lines = log.All();
    size_t at = 0;
    for (const std::string& text : expected)
    {
        while (at < lines.size() && lines[at].text.rfind(text, 0) != 0)
            ++at;
        EXPECT_LT(at, lines.size()) << "missing in order: " << text << "\n" << log.Dump();
    }

    // A requirement that is current is skipped; an item named on the line is installed again.
    log.Clear();
    EXPECT_TRUE(KelvoCLI::Execute("update package b"));
    EXPECT_EQ(store->Downloads("b"), 2);
    EXPECT_EQ(store->Downloads("a"), 1);
    EXPECT_TRUE(log.Has(KelvoLog::Display, "Skipping updating Package 'a'. Already updated - Version '1.0.0'."));
}

TEST_F(CliTest, FailuresOfTheDepotCommands)
{
    store->SetReply("packages", JsonList({Entry("a", "1.0.0", R"(["gone"])")}));
    store->SetReply("assets", "[]");
    WriteFile("Packages/mine/Package.toml", PackageToml("1.0.0"));
    const struct
    {
        const char* line;
        bool ok;
        std::vector<std::string> errors;
    } cases[] = {
        {"update package x", false, {"Failed to find Package 'x' to update."}},
        {"install package nothere", false, {"Failed to find Package 'nothere' in the Depot. Is it local?"}},
        {"install package mine", false, {"Package 'mine' is not owned by you. Was it supposed to happen?"}},
        {"install package ../a", false, {"Package name '../a' is refused!"}},
        {"install package a", false, {"Failed to find Package 'gone' in the Depot. Is it local?"}},
        {"install assets kelvo-world", false, {"Refused to install Asset Pack 'kelvo-world'"}},
    };
    for (const auto& c : cases)
    {
        log.Clear();
        const int before = store->Downloads("a");
        EXPECT_EQ(KelvoCLI::Execute(c.line), c.ok) << c.line;
        for (const std::string& error : c.errors)
            EXPECT_TRUE(log.HasContaining(KelvoLog::Error, error)) << c.line << "\n" << log.Dump();
        if (std::string(c.line) != "install package a")
        {
            EXPECT_EQ(store->Downloads("a"), before) << c.line;
        }
    }
    // The item itself is in place even though its requirement failed.
    EXPECT_TRUE(fs::exists("Packages/a/Package.toml"));

    // "update package a  b": a, then the empty name (refused), then b.
    log.Clear();
    EXPECT_FALSE(KelvoCLI::Execute("update package a  b"));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Package name '' is refused!"));
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to find Package 'b' to update."));

    // An unreachable store.
    setenv("KELVO_DEPOT_PACKAGES_URL", "https://127.0.0.1:1/packages", 1);
    log.Clear();
    EXPECT_FALSE(KelvoCLI::Execute("install package a"));
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to retrieve Depot Package List!"));
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to find Package 'a' in the Depot. Is it local?"));
}

TEST_F(CliTest, CheckReportsTheCounts)
{
    store->SetReply("packages", JsonList({Entry("a", "1.1.0"), Entry("b", "1.0.0")}));
    store->SetReply("assets", R"([{"path": "cars", "version": "1.0.0"}])");
    WriteFile("Packages/a/Package.toml", PackageToml("1.0.0"));
    WriteFile("Packages/b/Package.toml", PackageToml("1.0.0"));
    WriteFile("Assets/cars/Assets.toml", "[asset_pack]\nversion = \"1.0.0\"\n[assets]\n");
    EXPECT_TRUE(KelvoCLI::Execute("check extra words"));
    EXPECT_TRUE(log.Has(KelvoLog::Warning, "Found '1' Package(s) outdated! Use 'update package NAME' to update them!"));
    EXPECT_TRUE(log.Has(KelvoLog::Success, "All Asset Packs are up-to-date!"));

    store->SetReply("assets", R"([{"path": "cars", "version": "1.0.1"}])");
    log.Clear();
    EXPECT_TRUE(KelvoCLI::Execute("check"));
    EXPECT_TRUE(log.Has(KelvoLog::Warning, "Found '1' Asset Pack(s) outdated! Use 'update assets NAME' to update them!"));

    store->SetReply("packages", JsonList({Entry("a", "1.0.0")}));
    log.Clear();
    EXPECT_TRUE(KelvoCLI::Execute("check"));
    EXPECT_TRUE(log.Has(KelvoLog::Success, "All Packages are up-to-date!"));

    store->SetReply("packages", "not json");
    log.Clear();
    EXPECT_FALSE(KelvoCLI::Execute("check"));
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to retrieve Depot Package List!"));
    EXPECT_FALSE(log.Has(KelvoLog::Success, "All Packages are up-to-date!"));
}

namespace cli_tests
{
// Manifests that do not read, for either kind: an unclosed quote, and a byte-order mark that is not
// at the start of the text (only a leading one is skipped).
struct UnreadableCase
{
    const char* what;
    const char* kind; // the tool's word: "package" or "assets"
    const char* file; // the manifest of the item "brk"
    const char* text;
};
const UnreadableCase kUnreadable[] = {
    {"a Package.toml with an unclosed quote", "package", "Packages/brk/Package.toml",
     "[package]\nname = \"Broken\nversion = \"1.0.0\"\n"},
    {"a Package.toml with a byte-order mark inside", "package", "Packages/brk/Package.toml",
     "[package]\n\xEF\xBB\xBFversion = \"1.0.0\"\n"},
    {"an Assets.toml with an unclosed quote", "assets", "Assets/brk/Assets.toml",
     "[asset_pack]\nname = \"Broken\nversion = \"1.0.0\"\n[assets]\n"},
    {"an Assets.toml with a byte-order mark inside", "assets", "Assets/brk/Assets.toml",
     "[asset_pack]\n\xEF\xBB\xBFversion = \"1.0.0\"\n[assets]\n"},
};
} // namespace cli_tests

// An installed item whose manifest does not read has no known version: "check" names the file,
// counts it neither as outdated nor as up to date, still checks the other items and fails; update
// and install of it, named or as a requirement, name the file and download nothing.
TEST_F(CliTest, AManifestThatDoesNotReadIsReportedAndNotCounted)
{
    for (const UnreadableCase& c : kUnreadable)
    {
        SCOPED_TRACE(c.what);
        fs::remove_all("Packages");
        fs::remove_all("Assets");
        const bool package = std::string(c.kind) == "package";
        const std::string type = package ? "Package" : "Asset Pack";
        // "a" (a package) and "cars" are outdated; "a" requires "brk" of the case's kind, which the
        // store lists at a newer version.
        store->SetArchive("brk", {{"brk/Package.toml", PackageToml("2.0.0")}});
        const std::string brk =
            R"({"path": "brk", "version": "2.0.0", "download_url": ")" + store->ZipURL("brk") + R"("})";
        const std::string cars = R"({"path": "cars", "version": "1.1.0"})";
        if (package)
        {
            store->SetReply("packages", JsonList({Entry("a", "1.1.0", R"(["brk"])"), brk}));
            store->SetReply("assets", JsonList({cars}));
        }
        else
        {
            store->SetReply("packages", JsonList({Entry("a", "1.1.0", "[]", R"(["brk"])")}));
            store->SetReply("assets", JsonList({cars, brk}));
        }
        WriteFile("Packages/a/Package.toml", PackageToml("1.0.0"));
        WriteFile("Assets/cars/Assets.toml", "[asset_pack]\nversion = \"1.0.0\"\n[assets]\n");
        WriteFile(c.file, c.text);

        log.Clear();
        EXPECT_FALSE(KelvoCLI::Execute("check"));
        const std::string named = "Failed to read '" + std::string(c.file) + "' of " + type + " 'brk', please fix it!";
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, named)) << log.Dump();
        EXPECT_TRUE(log.Has(KelvoLog::Warning, "Found '1' Package(s) outdated! Use 'update package NAME' to update them!"));
        EXPECT_TRUE(log.Has(KelvoLog::Warning, "Found '1' Asset Pack(s) outdated! Use 'update assets NAME' to update them!"));
        EXPECT_FALSE(log.HasContaining(KelvoLog::Warning, "'brk' is available")) << log.Dump();

        const std::string kind = c.kind;
        for (const std::string& line : {"update " + kind + " brk", "install " + kind + " brk", std::string("install package a")})
        {
            log.Clear();
            EXPECT_FALSE(KelvoCLI::Execute(line)) << line;
            EXPECT_TRUE(log.HasContaining(KelvoLog::Error, named)) << line << "\n" << log.Dump();
            EXPECT_EQ(store->Downloads("brk"), 0) << line;
            EXPECT_EQ(ReadBytes(c.file), c.text) << line;
        }

        // Nothing else installed and "brk" known only on disk: its kind is still not "up-to-date".
        fs::remove_all("Packages/a");
        fs::remove_all("Assets/cars");
        store->SetReply(package ? "packages" : "assets", JsonList({R"({"path": "other", "version": "1.0.0"})"}));
        log.Clear();
        EXPECT_FALSE(KelvoCLI::Execute("check"));
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, named)) << log.Dump();
        EXPECT_FALSE(log.Has(KelvoLog::Success, package ? "All Packages are up-to-date!" : "All Asset Packs are up-to-date!"));
        EXPECT_TRUE(log.Has(KelvoLog::Success, package ? "All Asset Packs are up-to-date!" : "All Packages are up-to-date!"))
            << log.Dump();
    }
}

// A manifest that is there but cannot be read as one (a FIFO, a folder, a link that leads nowhere or
// to a device, a file past the bound) is reported like one that does not parse, and never taken
// for a missing one: 'check' names it without waiting on it or reading it whole, and 'update'
// downloads nothing over it.
TEST_F(CliTest, AManifestThatIsNoRegularFileIsReportedAndLeftAlone)
{
    for (const std::string kind : {"package", "assets"})
        for (const kelvo::test::PlacedCase& c : kelvo::test::kPlacedCases)
        {
            SCOPED_TRACE(kind + ": " + c.label);
            fs::remove_all("Packages");
            fs::remove_all("Assets");
            const bool package = kind == "package";
            const std::string file = package ? "Packages/brk/Package.toml" : "Assets/brk/Assets.toml";
            store->SetArchive("brk", {{"brk/Package.toml", PackageToml("2.0.0")}});
            const std::string brk =
                R"([{"path": "brk", "version": "2.0.0", "download_url": ")" + store->ZipURL("brk") + R"("}])";
            store->SetReply("packages", package ? brk : std::string("[]"));
            store->SetReply("assets", package ? std::string("[]") : brk);
            fs::create_directories(fs::path(file).parent_path());
            kelvo::test::Place(c.kind, file, kManifestFileBound);
            const fs::file_type placed = fs::symlink_status(file).type();
            const std::vector<fs::path> fifo =
                c.kind == kelvo::test::Placed::Fifo ? std::vector<fs::path>{file} : std::vector<fs::path>{};
            const std::string named =
                "Failed to read '" + file + "' of " + (package ? "Package" : "Asset Pack") + " 'brk', please fix it!";
            for (const std::string& line : {std::string("check"), "update " + kind + " brk"})
            {
                log.Clear();
                {
                    kelvo::test::FifoRelease release(fifo);
                    EXPECT_FALSE(KelvoCLI::Execute(line)) << line;
                }
                EXPECT_TRUE(log.HasContaining(KelvoLog::Error, named)) << line << "\n" << log.Dump();
                EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.reason)) << line << "\n" << log.Dump();
            }
            EXPECT_EQ(store->Downloads("brk"), 0);
            EXPECT_EQ(fs::symlink_status(file).type(), placed);
        }
}

TEST_F(CliTest, ServerVersionFromTheReleases)
{
    const struct
    {
        int status;
        const char* body;
        const char* version;
        const char* error;
    } cases[] = {
        {200, R"({"tag_name": "v1.4.2"})", "1.4.2", nullptr},
        {200, R"({"tag_name": "v2"})", "2.2.2", nullptr},
        {200, R"({"name": "x"})", "0.0.0", nullptr},
        {200, "{}", "0.0.0", "Failed to comunicate to version server! Please try again or contact the support!"},
        {404, "", "0.0.0", "Failed to comunicate to version server! Please try again or contact the support!"},
        {200, R"([1, 2])", "0.0.0", "Failed to read the newest server version"},
        {200, R"({"tag_name": 5})", "0.0.0", "Failed to read the newest server version"},
        {200, R"({"tag_name": "vbeta"})", "0.0.0", "Failed to read the newest server version"},
    };
    for (const auto& c : cases)
    {
        store->SetReply("releases", c.body, c.status);
        log.Clear();
        const KelvoVersion version = KelvoCLI::CheckServerVersion();
        EXPECT_EQ(std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.patch),
                  c.version)
            << c.body;
        if (c.error != nullptr)
        {
            EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.error)) << c.body << "\n" << log.Dump();
        }
    }
}

TEST(CliProgramTest, PromptThroughAPipe)
{
    TempFolder dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const ProgramResult result = RunThroughPipe({"--cli"}, "\n   \nfoo\nHelp\nupdate package\nstop\nfoo\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("Starting kelvo world CLI - Command Line Interface (beta)"), std::string::npos);
    // Three unknown lines before "stop"; the line after it is never read.
    size_t helps = 0;
    for (size_t at = result.output.find(kHelp); at != std::string::npos; at = result.output.find(kHelp, at + 1))
        ++helps;
    EXPECT_EQ(helps, 3u) << result.output;
    size_t prompts = 0;
    for (size_t at = result.output.find("kelvo world cli> "); at != std::string::npos;
         at = result.output.find("kelvo world cli> ", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 6u) << result.output;

    // The end of input stops the tool like "stop".
    const ProgramResult ended = RunThroughPipe({"--cli"}, "help\n");
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.output.find(kHelp), std::string::npos);
    EXPECT_NE(ended.output.find("kelvo world cli> \n"), std::string::npos) << ended.output;
    ASSERT_EQ(chdir("/"), 0);
}

TEST(CliProgramTest, PromptUnderAPseudoTerminal)
{
    TempFolder dir;
    const std::vector<std::string> cli = {"--cli"};
    const std::vector<char*> argv = ServerArgv(cli);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        ExecServer(argv);
    }
    std::string output;
    ASSERT_TRUE(ReadUntil(master, output, "kelvo world cli> ", std::chrono::seconds(20))) << output;
    EXPECT_NE(output.find("Starting kelvo world CLI - Command Line Interface (beta)"), std::string::npos);
    ASSERT_EQ(write(master, "nonsense\n", 9), 9);
    // On a terminal the lines are coloured: the prompt follows the help after a colour sequence.
    const std::string helpEnd = "- check\r\n" + std::string(kLogContinuation) + "\r\n";
    ASSERT_TRUE(ReadUntil(master, output, helpEnd, std::chrono::seconds(20))) << output;
    ASSERT_TRUE(ReadUntil(master, output, "kelvo world cli> ", std::chrono::seconds(20), output.find("- check")))
        << output;
    // A terminal turns line feeds into carriage return and line feed.
    std::string help = kHelp;
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 2))
        help.replace(at, 1, "\r\n");
    EXPECT_NE(output.find(help), std::string::npos) << output;
    ASSERT_EQ(write(master, "stop\n", 5), 5);
    ReadUntil(master, output, "", std::chrono::seconds(20));
    close(master);
    EXPECT_EQ(WaitStatus(pid), 0);

    // A stop request (SIGTERM) ends the tool while it waits at the prompt.
    const pid_t waiting = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(waiting, 0);
    if (waiting == 0)
    {
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        ExecServer(argv);
    }
    std::string second;
    ASSERT_TRUE(ReadUntil(master, second, "kelvo world cli> ", std::chrono::seconds(20))) << second;
    kill(waiting, SIGTERM);
    ReadUntil(master, second, "", std::chrono::seconds(20));
    close(master);
    EXPECT_EQ(WaitStatus(waiting), 0) << second;
}

TEST(CliProgramTest, AddWritesTheTemplates)
{
    TempFolder dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const ProgramResult package = RunThroughPipe({"--cli", "add", "package", "p"}, "\n\n\n\n\n");
    EXPECT_EQ(package.status, 0) << package.output;
    const std::string expected = "# package configurations\n"
                                 "[package]\n"
                                 "    # package name\n"
                                 "    name =                 \"p\"\n"
                                 "    # contributors\n"
                                 "    author =               \"\"\n"
                                 "    # version\n"
                                 "    version =              \"0.0.1\"\n"
                                 "    # image URL\n"
                                 "    image =                \"\"\n"
                                 "    # package type: 'script' (normal package), 'game-mode' (unique package - can only "
                                 "load one at a time) or 'loading-screen' (special package loaded in loading screen)\n"
                                 "    type =                 \"game-mode\"\n"
                                 "    # whether to force the custom map Script to do not load\n"
                                 "    force_no_map_script =  false\n"
                                 "    # auto destroy all entities spawned by this package when it unloads\n"
                                 "    auto_cleanup =         true\n"
                                 "    # packages requirements\n"
                                 "    packages_requirements = [\n"
                                 "        \n"
                                 "    ]\n"
                                 "    # asset packs requirements\n"
                                 "    assets_requirements = [\n"
                                 "        \n"
                                 "    ]\n";
    EXPECT_EQ(ReadBytes("Packages/p/Package.toml"), expected);
    for (const char* side : {"Server", "Shared", "Client"})
    {
        EXPECT_TRUE(fs::is_regular_file(fs::path("Packages/p") / side / "Index.lua")) << side;
        EXPECT_EQ(fs::file_size(fs::path("Packages/p") / side / "Index.lua"), 0u) << side;
    }
    for (const char* question : {"Please enter the Package Name: (p)", "Please enter the Package Type: (game-mode)"})
        EXPECT_NE(package.output.find(question), std::string::npos) << question;

    // Answers are written escaped, so a quote in a name cannot add keys.
    const ProgramResult quoted =
        RunThroughPipe({"--cli", "add", "package", "q"}, "My \"Pack\"\nme\n1.2.3\n\nscript\n");
    EXPECT_EQ(quoted.status, 0);
    const std::string text = ReadBytes("Packages/q/Package.toml");
    EXPECT_NE(text.find("name =                 \"My \\\"Pack\\\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("type =                 \"script\""), std::string::npos) << text;

    const ProgramResult assets = RunThroughPipe({"--cli", "add", "assets", "a"}, "");
    EXPECT_EQ(assets.status, 0) << assets.output;
    const std::string assets_toml = ReadBytes("Assets/a/Assets.toml");
    EXPECT_NE(assets_toml.find("unreal_folder"), std::string::npos) << assets_toml;
    EXPECT_NE(assets_toml.find("\"0.0.1\""), std::string::npos) << assets_toml;

    // Refusals and failures end with a non-zero status and write nothing.
    const struct
    {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--cli", "add", "package", "../x"}, "Package name '../x' is refused!"},
        {{"--cli", "add", "package", "Big"}, "Package name 'Big' is refused!"},
        {{"--cli", "add", "assets", "a/b"}, "Asset Pack name 'a/b' is refused!"},
        {{"--cli", "add", "package", "p"}, "Package 'p' already exists!"},
        {{"--cli", "add", "thing", "p"}, "Available commands:"},
        {{"--cli", "frobnicate"}, "Available commands:"},
    };
    for (const auto& c : refused)
    {
        const ProgramResult result = RunThroughPipe(c.args, "");
        EXPECT_NE(result.status, 0) << c.message;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
    EXPECT_EQ(RunThroughPipe({"--cli", "help"}, "").status, 0);
    ASSERT_EQ(chdir("/"), 0);
}

TEST(CliProgramTest, InstallAndCheckAgainstTheStore)
{
    if (!TestAuthority::Get().ok)
        GTEST_SKIP() << "openssl could not make the test authority";
    TempFolder dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    TestStore store;
    store.SetArchive("a", {{"a/Package.toml", PackageToml("1.0.0")}});
    store.SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" + store.ZipURL("a") +
                                   R"("}])");
    store.SetReply("assets", R"([{"path": "cars", "version": "1.0.0"}])");
    // The program finds the store and its authority through the environment alone.
    for (const auto& [name, value] : store.Environment())
        setenv(name.c_str(), value.c_str(), 1);

    const ProgramResult install = RunThroughPipe({"--cli", "install", "package", "a"}, "");
    EXPECT_EQ(install.status, 0) << install.output;
    EXPECT_TRUE(fs::exists("Packages/a/Package.toml"));
    EXPECT_NE(install.output.find("Installing Package 'a' - 0%."), std::string::npos) << install.output;

    const ProgramResult check = RunThroughPipe({"--cli", "check"}, "");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("All Packages are up-to-date!"), std::string::npos) << check.output;

    // A manifest that does not read is named, and the check fails.
    WriteBytes("Packages/brk/Package.toml", kUnreadable[0].text);
    const ProgramResult unreadable = RunThroughPipe({"--cli", "check"}, "");
    EXPECT_EQ(unreadable.status, 1) << unreadable.output;
    EXPECT_NE(unreadable.output.find("Failed to read 'Packages/brk/Package.toml' of Package 'brk', please fix it!"),
              std::string::npos)
        << unreadable.output;
    EXPECT_NE(unreadable.output.find("All Asset Packs are up-to-date!"), std::string::npos) << unreadable.output;
    fs::remove_all("Packages/brk");

    const ProgramResult missing = RunThroughPipe({"--cli", "install", "package", "zzz"}, "");
    EXPECT_NE(missing.status, 0);

    unsetenv("KELVO_CA_FILE");
    const ProgramResult untrusted = RunThroughPipe({"--cli", "check"}, "");
    EXPECT_NE(untrusted.status, 0);
    EXPECT_NE(untrusted.output.find("Failed to retrieve Depot Package List!"), std::string::npos);
    ASSERT_EQ(chdir("/"), 0);
}

namespace cli_tests
{
// Store requests end within their bounds: the tool's commands below run with a stall bound of one
// second (KELVO_DEPOT_STALL_SECONDS), unless a case says otherwise.
class SilentStoreTest : public CliTest
{
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        setenv(KelvoDepotSettings::kStallSecondsVariable, "1", 1);
    }
    void TearDown() override
    {
        unsetenv(KelvoDepotSettings::kStallSecondsVariable);
        KelvoDepotSettings::SetStopCheck(nullptr);
        g_CliStopping = false;
        CliTest::TearDown();
    }
    // Nothing of an install is left behind: no item folder, no archive, no downloads folder.
    static void ExpectNothingLeft(const std::string& name)
    {
        EXPECT_FALSE(fs::exists("Packages/" + name));
        EXPECT_FALSE(fs::exists("Packages/.downloads")) << "a partial download was left";
    }
};

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A bound in the seconds SecondsSince counts.
double Seconds(std::chrono::milliseconds bound)
{
    return std::chrono::duration<double>(bound).count();
}

// The built tool run with `args`, no input, and SIGTERM once `ready` holds (polled, bounded): its
// exit status, how long it took after the signal and what it printed. `signalled` is false when
// ready never held.
struct SignalledRun
{
    bool signalled = false;
    int status = -1;
    double took = 0;
    std::string output;
};
SignalledRun RunUntilSIGTERM(const std::vector<std::string>& args, const std::function<bool()>& ready)
{
    int out[2];
    SignalledRun run;
    if (pipe(out) != 0)
        return run;
    const std::vector<char*> argv = ServerArgv(args);
    const pid_t pid = fork();
    if (pid == 0)
    {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        ExecServer(argv);
    }
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(10));
    while (!ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run.signalled = ready();
    std::this_thread::sleep_for(kelvo::e2e::Scaled(std::chrono::milliseconds(200)));
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    run.status = WaitStatus(pid);
    run.took = SecondsSince(signalled);
    ReadUntil(out[0], run.output, "", std::chrono::seconds(5));
    close(out[0]);
    return run;
}
} // namespace cli_tests

// A silent or trickling store fails the list request or the download with a line saying why, in
// about the stall bound, instead of the socket's read time-out of ten minutes.
TEST_F(SilentStoreTest, ARequestWithoutProgressFailsWithinItsBound)
{
    SilentStore silent(false);
    SilentStore trickling(true);
    const struct
    {
        const char* what;
        SilentStore& where;
        bool list; // the list is the one that does not answer (else the archive)
        const char* why;
    } cases[] = {
        {"a silent list", silent, true, "Nothing arrived for 1.0 seconds."},
        {"a trickling list", trickling, true, "It arrived too slowly: "},
        {"a silent archive", silent, false, "Nothing arrived for 1.0 seconds."},
        {"a trickling archive", trickling, false, "It arrived too slowly: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.Clear();
        store->ExportEnvironment();
        Entry("a", "1.0.0");
        if (c.list)
            setenv("KELVO_DEPOT_PACKAGES_URL", c.where.URL("/packages").c_str(), 1);
        else
            store->SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" +
                                            c.where.URL("/zip/a.zip") + R"("}])");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(KelvoCLI::Execute("install package a"));
        EXPECT_LT(SecondsSince(start), 1.0 + Seconds(kelvo::e2e::Scaled(std::chrono::seconds(7))));
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.why)) << log.Dump();
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.list ? "Failed to retrieve Depot Package List!"
                                                              : "Failed to run HTTP File Request: "))
            << log.Dump();
        ExpectNothingLeft("a");
    }
}

// An answer without end fails at its byte bound whatever its framing, with a line naming what was
// asked and why: a list (the fixed bound of an answer held in memory) and an archive (the archive
// bound), sent without a length, in chunks, or with a length above the bound. Nothing of the
// install is left behind. A stop during an archive that ends with the connection is a stop, never
// a complete archive.
TEST_F(SilentStoreTest, AnAnswerWithoutEndFailsAtItsByteBound)
{
    MisbehavingPeer<httplib::SSLServer> peer(TestAuthority::Get().cert_file.c_str(),
                                             TestAuthority::Get().key_file.c_str());
    const std::string base = "https://localhost:" + std::to_string(peer.Port());
    ZipLimits().max_archive_bytes = 100 * 1024;
    // These end by their byte bound: a silence bound no busy machine reaches.
    setenv(KelvoDepotSettings::kStallSecondsVariable, "20", 1);
    const struct
    {
        const char* what;
        bool list; // the list is the endless answer (else the archive)
        const char* route;
    } cases[] = {
        {"a list without a length", true, "/endless"},
        {"a chunked list", true, "/chunked"},
        {"a list declared too large", true, "/declared"},
        {"an archive without a length", false, "/endless"},
        {"a chunked archive", false, "/chunked"},
        {"an archive declared too large", false, "/declared"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.Clear();
        store->ExportEnvironment();
        const std::string url = base + c.route + (c.list ? "/packages" : "/a.zip");
        if (c.list)
            setenv("KELVO_DEPOT_PACKAGES_URL", url.c_str(), 1);
        else
            store->SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" + url + R"("}])");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(KelvoCLI::Execute("install package a"));
        EXPECT_LT(SecondsSince(start), Seconds(kelvo::e2e::Scaled(std::chrono::seconds(20))));
        const std::string why = c.list ? "Failed to run HTTP Request: '" + url +
                                             "'. The answer is larger than the 67108864 bytes allowed."
                                       : "Failed to run HTTP File Request: '" + url +
                                             "'. The answer is larger than the 102400 bytes allowed.";
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, why)) << log.Dump();
        if (c.list)
        {
            EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Failed to retrieve Depot Package List!")) << log.Dump();
        }
        ExpectNothingLeft("a");
    }

    log.Clear();
    store->ExportEnvironment();
    store->SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" + base +
                                    R"(/slow/a.zip"}])");
    const int before = peer.Requests();
    std::thread stopper([&peer, before] {
        const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(5));
        while (peer.Requests() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // When the stop comes, not a wait for a result: the trickle reaches the byte bound within
        // seconds on a slow build, so a stretched pause would let the bound end it first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_CliStopping = true;
    });
    EXPECT_FALSE(KelvoCLI::Execute("install package a"));
    stopper.join();
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "HTTP File Request abandoned: '" + base + "/slow/a.zip'."))
        << log.Dump();
    EXPECT_FALSE(log.HasContaining(KelvoLog::Error, "Not a zip archive")) << log.Dump();
    ExpectNothingLeft("a");
}

// What a store sends besides a body counts, its handshake is bounded, and its archives stay on
// https on every hop: a list whose head, chunk-size line or trailer lines never end, and a list or
// an archive whose TLS handshake trickles, fail the command at once (or at the connect bound, the
// stall setting's second here) with a line saying why; an archive redirected from https to http is
// refused, and the plain address is never asked.
TEST_F(SilentStoreTest, AHostileHeadHandshakeOrRedirectFailsTheCommand)
{
    using B = content_test::RawPeer::Behaviour;
    MisbehavingPeer<> plain;
    const std::string plain_archive = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/endless/a.zip";
    httplib::SSLServer moved(TestAuthority::Get().cert_file.c_str(), TestAuthority::Get().key_file.c_str());
    moved.Get(".*", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_archive); });
    const int moved_port = moved.bind_to_any_port("127.0.0.1");
    std::thread moved_thread([&] { moved.listen_after_bind(); });
    const auto listening = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(5));
    while (!moved.is_running() && std::chrono::steady_clock::now() < listening)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string moved_archive = "https://localhost:" + std::to_string(moved_port) + "/a.zip";
    const struct
    {
        const char* what;
        B behaviour;
        bool list; // the list is the hostile answer (else the archive)
        std::string why;
    } cases[] = {
        {"a list whose header line never ends", B::HeaderLine, true, "Its head is too large"},
        {"a list whose chunk-size line never ends", B::ChunkLine, true, "Its chunked body is malformed"},
        {"a list whose trailer lines never end", B::Trailers, true, "Its head is too large"},
        {"a list whose handshake trickles", B::TlsTrickle, true,
         "The connection (TLS handshake included) was not made within 1.0 seconds."},
        {"an archive whose handshake trickles", B::TlsTrickle, false,
         "The connection (TLS handshake included) was not made within 1.0 seconds."},
        {"an archive redirected to http", B::Silent, false,
         "A redirect from https to http was refused: '" + plain_archive + "'."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        content_test::RawPeer peer(c.behaviour, std::chrono::milliseconds(200));
        const bool redirect = std::string(c.what).find("redirect") != std::string::npos;
        const std::string url = redirect ? moved_archive
                                         : peer.Url(c.behaviour == B::TlsTrickle ? "https" : "http") +
                                               (c.list ? "/packages" : "/zip/a.zip");
        log.Clear();
        store->ExportEnvironment();
        if (c.list)
            setenv("KELVO_DEPOT_PACKAGES_URL", url.c_str(), 1);
        else
            store->SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" + url + R"("}])");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(KelvoCLI::Execute("install package a"));
        EXPECT_LT(SecondsSince(start), 1.0 + Seconds(kelvo::e2e::Scaled(std::chrono::seconds(4))));
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, url + "'. " + c.why)) << log.Dump();
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, c.list ? "Failed to retrieve Depot Package List!"
                                                              : "Failed to run HTTP File Request: "))
            << log.Dump();
        ExpectNothingLeft("a");
    }
    EXPECT_EQ(plain.Requests(), 0);
    moved.stop();
    moved_thread.join();
}

// A stop abandons a request under way at once, whatever its bounds: the server's check at start
// and at a map change, the tool's flag on a signal.
TEST_F(SilentStoreTest, AStopAbandonsARequestAtOnce)
{
    const std::chrono::seconds stall(60);
    setenv(KelvoDepotSettings::kStallSecondsVariable, std::to_string(stall.count()).c_str(), 1);
    SilentStore silent;
    setenv("KELVO_DEPOT_PACKAGES_URL", silent.URL("/packages").c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    KelvoDepotSettings::SetStopCheck([start] { return SecondsSince(start) > 0.3; });
    uint32_t updates = 0;
    bool reached = true;
    CheckDepotUpdates(KelvoDepotFilterType::Package, "Packages", &updates, false, &reached);
    EXPECT_FALSE(reached);
    EXPECT_LT(SecondsSince(start), Seconds(kelvo::e2e::ScaledBelow(std::chrono::seconds(3), stall)));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "HTTP Request abandoned: ")) << log.Dump();
    KelvoDepotSettings::SetStopCheck(nullptr);

    // The archive of an install, abandoned by the tool's flag: the command fails and says so.
    log.Clear();
    store->ExportEnvironment();
    store->SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" +
                                    silent.URL("/zip/a.zip") + R"("}])");
    std::thread stopper([&silent] {
        const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(5));
        while (silent.Requests() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g_CliStopping = true;
    });
    const auto install = std::chrono::steady_clock::now();
    EXPECT_FALSE(KelvoCLI::Execute("install package a"));
    stopper.join();
    EXPECT_LT(SecondsSince(install), Seconds(kelvo::e2e::ScaledBelow(std::chrono::seconds(8), stall)));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "HTTP File Request abandoned: ")) << log.Dump();
    ExpectNothingLeft("a");
}

// The built tool: a silent store makes `--cli install` fail with a non-zero exit in about its
// bound, and SIGTERM ends it promptly during a download that would take its full bound.
TEST_F(SilentStoreTest, TheToolExitsNonZeroAndTakesSIGTERM)
{
    SilentStore silent;
    setenv("KELVO_DEPOT_PACKAGES_URL", silent.URL("/packages").c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult failed = RunThroughPipe({"--cli", "install", "package", "a"}, "");
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_LT(SecondsSince(start), 1.0 + Seconds(kelvo::e2e::Scaled(std::chrono::seconds(9))));
    EXPECT_NE(failed.output.find("Nothing arrived for 1.0 seconds."), std::string::npos) << failed.output;

    // With the default bounds (30 s), a signal during the download of the archive.
    unsetenv(KelvoDepotSettings::kStallSecondsVariable);
    store->ExportEnvironment();
    store->SetReply("packages", R"([{"path": "a", "version": "1.0.0", "download_url": ")" +
                                    silent.URL("/zip/a.zip") + R"("}])");
    const int requests_before = silent.Requests();
    const SignalledRun run = RunUntilSIGTERM({"--cli", "install", "package", "a"},
                                             [&] { return silent.Requests() > requests_before; });
    ASSERT_TRUE(run.signalled) << "the download never began";
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_LT(run.took, Seconds(kelvo::e2e::ScaledBelow(std::chrono::seconds(3), KelvoHTTPBounds{}.stall))) << run.output;
    EXPECT_NE(run.output.find("Stopped: the command was abandoned before it finished."), std::string::npos)
        << run.output;
    ExpectNothingLeft("a");
}

// SIGTERM during `check` while the package list is under way: the check is abandoned and says so,
// with no verdict of either kind, though the asset-pack list would have answered at once.
TEST_F(SilentStoreTest, ACheckEndedBySIGTERMGivesNoVerdict)
{
    unsetenv(KelvoDepotSettings::kStallSecondsVariable);
    SilentStore silent;
    store->ExportEnvironment();
    store->SetReply("assets", JsonList({R"({"path": "other", "version": "1.0.0"})"}));
    setenv("KELVO_DEPOT_PACKAGES_URL", silent.URL("/packages").c_str(), 1);
    const SignalledRun run = RunUntilSIGTERM({"--cli", "check"}, [&] { return silent.Requests() > 0; });
    ASSERT_TRUE(run.signalled) << "the package list was never asked for";
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_LT(run.took, Seconds(kelvo::e2e::ScaledBelow(std::chrono::seconds(3), KelvoHTTPBounds{}.stall))) << run.output;
    EXPECT_NE(run.output.find("Stopped: the command was abandoned before it finished."), std::string::npos)
        << run.output;
    for (const char* verdict : {"up-to-date", "outdated", "Failed to retrieve Depot"})
        EXPECT_EQ(run.output.find(verdict), std::string::npos) << verdict << "\n" << run.output;
}
