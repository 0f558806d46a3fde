// Hostile or broken messages from a server: every signal cut short at any byte changes nothing and
// crashes nothing; a file that was never asked for, or that names a path outside the client's
// folders, is never written.
#include "client/ClientState.h"
#include "client/KelvoClient.h"
#include "foundation/Globals.h"
#include "network/WireForms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace kelvo::client;
using kelvo::network::NetWriter;
namespace fs = std::filesystem;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace client_messages_tests
{
using Bytes = std::vector<uint8_t>;

// Runs the callback against a 4096-byte scratch buffer, then trims the buffer to w.Size(), so each
// message is exactly as long as what was written and any shorter length fed later is a true
// truncation.
Bytes Build(const std::function<void(NetWriter&)>& write)
{
    Bytes buffer(4096);
    NetWriter w(buffer.data(), buffer.size());
    write(w);
    buffer.resize(w.Size());
    return buffer;
}

// Empties the globals the tests inspect, so an applied() check can pass only because of the
// message fed just after the reset.
void ResetClientState()
{
    g_ServerName.clear();
    g_ServerMap.clear();
    g_ReconnectAddress.clear();
    g_ReconnectPassword.clear();
    g_HotReloadQueue.clear();
    g_ReloadQueue.clear();
    g_HotReloadPending = false;
    g_PendingFiles.clear();
}

class ClientMessages : public ::testing::Test
{
protected:
    // Each test process gets its own folder, named with its pid, and runs from its "inside"
    // subfolder, so the recursive scan of the folder also covers the level just above the working
    // directory.
    void SetUp() override
    {
        previous = fs::current_path();
        folder = fs::temp_directory_path() / ("kelvo-client-msg-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder / "inside");
        fs::current_path(folder / "inside");
        g_PackagesFolder = "Saved/Packages/1";
        ResetClientState();
        client = std::make_unique<KelvoClient>(76561190000000007ull);
    }
    void TearDown() override
    {
        // TearDown undoes SetUp in reverse order: the client first, then the globals, then the
        // working directory, and only then is the folder removed.
        client.reset();
        ResetClientState();
        g_PackagesFolder = "Packages";
        fs::current_path(previous);
        fs::remove_all(folder);
    }
    // length may be less than bytes.size(), which is how a message cut short is fed; the first
    // argument is always 0 here.
    void Feed(const Bytes& bytes, size_t length)
    {
        client->HandlePacket(0, bytes.data(), static_cast<uint32_t>(length));
    }

    fs::path previous;
    fs::path folder;
    std::unique_ptr<KelvoClient> client;
};
} // namespace client_messages_tests
using namespace client_messages_tests;

TEST_F(ClientMessages, SignalsCutShortChangeNothingAndWholeOnesApply)
{
    struct Case
    {
        const char* name;
        Bytes message;
        std::function<bool()> applied; // true once the whole message took effect
    };
    const std::vector<Case> cases = {
        {"server information",
         Build([](NetWriter& w) {
             // The comma operator chains the writes into one expression, which still writes them
             // in order from left to right.
             w.WriteU8(3), w.WriteU8(2), w.WriteU32(7), w.WriteString("1.2.3.4"), w.WriteString("name"),
                 w.WriteString("desc"), w.WriteU32(16), w.WriteString("kelvo-world::BlankMap"), w.WriteString("9.9.0"),
                 w.WriteU32(0), w.WriteU32(1), w.WriteString("pack");
         }),
         [] { return g_ServerName == "name" && g_ServerMap == "kelvo-world::BlankMap"; }},
        {"redirection",
         Build([](NetWriter& w) { w.WriteU8(3), w.WriteU8(11), w.WriteString("10.0.0.1:7777"), w.WriteString("pw"); }),
         [] { return g_ReconnectAddress == "10.0.0.1:7777" && g_ReconnectPassword == "pw"; }},
        {"hot reload of a package", Build([](NetWriter& w) { w.WriteU8(3), w.WriteU8(5), w.WriteString("pkg"); }),
         [] { return g_HotReloadQueue == std::vector<std::string>{"pkg"}; }},
        {"reload of a package", Build([](NetWriter& w) { w.WriteU8(3), w.WriteU8(6), w.WriteString("pkg"); }),
         [] { return g_ReloadQueue == std::vector<std::string>{"pkg"}; }},
    };
    for (const Case& c : cases)
    {
        // For an N-byte message, lengths 0 to N-1 are each fed from a fresh state and must leave
        // applied() false; only the full length N must make it true.
        for (size_t length = 0; length < c.message.size(); ++length)
        {
            ResetClientState();
            Feed(c.message, length);
            EXPECT_FALSE(c.applied()) << c.name << " cut at " << length;
        }
        ResetClientState();
        Feed(c.message, c.message.size());
        EXPECT_TRUE(c.applied()) << c.name;
    }
}

TEST_F(ClientMessages, HotDownloadListsThatDoNotAddUpQueueNothing)
{
    const std::vector<Bytes> messages = {
        // A count far beyond the message.
        Build([](NetWriter& w) { w.WriteU8(3), w.WriteU8(14), w.WriteI32(0x7FFFFFFF); }),
        // A negative count.
        Build([](NetWriter& w) { w.WriteU8(3), w.WriteU8(14), w.WriteI32(-1); }),
        // Two paths, one hash, two sizes.
        Build([](NetWriter& w) {
            w.WriteU8(3), w.WriteU8(14), w.WriteU32(2), w.WriteString("pkg\\a.lua"), w.WriteString("pkg\\b.lua"),
                w.WriteU32(1), w.WriteU32(5), w.WriteU32(2), w.WriteU32(1), w.WriteU32(1);
        }),
    };
    for (size_t i = 0; i < messages.size(); ++i)
    {
        // State is not reset between these messages, so if one message queues something, every
        // later index fails as well; the first index that fails is the message to look at.
        Feed(messages[i], messages[i].size());
        EXPECT_TRUE(g_PendingFiles.empty()) << i;
        EXPECT_FALSE(g_HotReloadPending) << i;
    }
}

TEST_F(ClientMessages, FilesNotAskedForAreNeverWritten)
{
    struct Case
    {
        const char* folder;
        const char* name;
    };
    // A name that is well formed but was not requested, a folder that climbs out, a name that
    // climbs out through four "..\\" steps, and an absolute folder.
    const Case cases[] = {
        {"pkg", "Client\\Index.lua"},
        {"..\\..", "evil.lua"},
        {"pkg", "..\\..\\..\\..\\evil.lua"},
        {"/tmp", "evil.lua"},
    };
    for (const Case& c : cases)
    {
        // Build calls the lambda at once, so capturing c by reference cannot outlive the loop
        // iteration.
        const Bytes message = Build([&](NetWriter& w) {
            w.WriteU8(4), w.WriteU8(2), w.WriteU32(0), w.WriteString(c.name), w.WriteString(c.folder),
                w.WriteString("print('x')");
        });
        Feed(message, message.size());
    }
    // (The client's own log file may be there; no file the server sent may be.)
    for (const auto& entry : fs::recursive_directory_iterator(folder))
    {
        // Both names are checked anywhere under the test folder, which covers the unrequested file
        // and any escape that stays inside the folder.
        EXPECT_NE(entry.path().filename(), "evil.lua") << entry.path();
        EXPECT_NE(entry.path().filename(), "Index.lua") << entry.path();
    }
    // /tmp/evil.lua may exist for unrelated reasons, so the check fails only when its size is 10
    // bytes, the length of "print('x')".
    EXPECT_FALSE(fs::exists("/tmp/evil.lua") && fs::file_size("/tmp/evil.lua") == 10);
}
