// What a server answers at the join, as the client takes it: a requirements reply that failed or
// does not parse, or that lists a file the client cannot store, ends the join with a close text;
// a downloaded file must have the listed size as well as the listed hash; a file the server never
// answers ends the join after a bounded wait; the requirement lists and a large file are bounded
// in bytes, silence and pace whatever the answer's framing.
#include "../content/MisbehavingPeer.h"
#include "../e2e/harness/WaitScale.h"
#include "../network/LogCapture.h"
#include "client/ClientState.h"
#include "client/ClientTransfer.h"
#include "client/KelvoClient.h"
#include "content/Requirements.h"
#include "foundation/Globals.h"
#include "foundation/Utils.h"
#include "network/MessageKinds.h"
#include "network/WireForms.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace kelvo::client;
namespace fs = std::filesystem;

// Named, not anonymous: the test classes, which are global, derive from its fixture.
namespace client_join_tests
{
// A client whose closes are recorded instead of going to a transport.
class RecordingClient : public KelvoClient
{
public:
    RecordingClient() : KelvoClient(76561190000000009ull) {}
    void CloseConnection(int32_t reason, const std::string& text) override
    {
        closes.emplace_back(reason, text);
    }
    std::vector<std::pair<int32_t, std::string>> closes;
};

// A client whose close ends the connection as the transport's would (the disconnect runs), and
// which records what the join still does after it: files asked for, the map load.
class ClosingClient : public KelvoClient
{
public:
    ClosingClient() : KelvoClient(76561190000000010ull) {}
    void CloseConnection(int32_t reason, const std::string& text) override
    {
        closes.emplace_back(reason, text);
        Disconnect(reason, text, std::string(), std::string());
    }
    void OnFileRequested(const std::string& path, size_t filesLeft, uint8_t kind) override
    {
        if (closes.empty())
            requested.push_back(path);
        else
            afterClose.push_back("asked for " + path);
        KelvoClient::OnFileRequested(path, filesLeft, kind);
    }
    void AskNextFile() override
    {
        if (!closes.empty())
            afterClose.push_back("ask");
        KelvoClient::AskNextFile();
    }
    void LoadServerMap(bool announce) override
    {
        if (!closes.empty())
            afterClose.push_back("map");
        KelvoClient::LoadServerMap(announce);
    }
    std::vector<std::pair<int32_t, std::string>> closes;
    std::vector<std::string> requested;
    std::vector<std::string> afterClose;
};

class ClientJoin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous = fs::current_path();
        folder = fs::temp_directory_path() / ("kelvo-client-join-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::current_path(folder);
        g_PackagesFolder = "Saved/Packages/1";
        g_PendingFiles.clear();
        client = std::make_unique<RecordingClient>();
        g_TransferState = ClientTransferState::Connecting;
        g_ClientConnected = true;
    }
    void TearDown() override
    {
        g_ClientConnected = false;
        client.reset();
        g_TransferState = ClientTransferState::Idle;
        g_PendingFiles.clear();
        g_PackagesFolder = "Packages";
        g_ServerHost.clear();
        g_ServerPort = 0;
        // A map load switched the script API to the client's form, for good in a client process.
        UseClientSideRegistration(false);
        fs::current_path(previous);
        fs::remove_all(folder);
    }
    // Hands the client a requirements reply and runs its ticks until it closed or `until` holds.
    void Reply(const std::string& bytes, const std::function<bool()>& until = [] { return false; })
    {
        client->RequestServerRequirements(bytes.data(), bytes.size(), 200);
        const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(30));
        do
        {
            client->Tick(0.01f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (client->closes.empty() && !until() && std::chrono::steady_clock::now() < deadline);
    }

    // A client whose close ends its connection (the fixture's own is dropped), handed these lists
    // and ticked until it has asked for `asked` small files.
    static std::unique_ptr<ClosingClient> JoinUntilAsked(std::unique_ptr<RecordingClient>& previous,
                                                         const KelvoRequirementLists& lists, size_t asked)
    {
        previous.reset();
        auto joining = std::make_unique<ClosingClient>();
        g_TransferState = ClientTransferState::Connecting;
        g_ClientConnected = true;
        const std::string bytes = SerializeRequirements(lists);
        joining->RequestServerRequirements(bytes.data(), bytes.size(), 200);
        const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(30));
        while (joining->requested.size() < asked && std::chrono::steady_clock::now() < deadline)
        {
            joining->Tick(0.01f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return joining;
    }

    fs::path previous;
    fs::path folder;
    std::unique_ptr<RecordingClient> client;
};

// Message kind 4's payload: a small file as the server sends it for a path "owner\name".
std::vector<uint8_t> FileMessage(const std::string& path, uint32_t hash, const std::string& content)
{
    std::vector<uint8_t> bytes(256);
    kelvo::network::NetWriter w(bytes.data(), bytes.size());
    w.WriteU32(hash);
    w.WriteString(path.substr(path.rfind('\\') + 1));
    w.WriteString(path.substr(0, path.rfind('\\')));
    w.WriteString(content);
    bytes.resize(w.Size());
    return bytes;
}

KelvoRequirementLists OnePackageFile(const std::string& path)
{
    KelvoRequirementLists lists;
    lists.package_paths = {path};
    lists.package_hashes = {1};
    lists.package_sizes = {10};
    lists.package_names = {"pkg"};
    return lists;
}
} // namespace client_join_tests
using namespace client_join_tests;

TEST_F(ClientJoin, RepliesThatCannotBeFollowedEndTheJoin)
{
    KelvoRequirementLists uneven = OnePackageFile("pkg\\Client\\Index.lua");
    uneven.package_sizes.push_back(20);
    KelvoRequirementLists unevenAssets;
    unevenAssets.asset_paths = {"pack\\a.bin", "pack\\b.bin"};
    unevenAssets.asset_hashes = {1};
    unevenAssets.asset_sizes = {1, 2};
    const std::string whole = SerializeRequirements(OnePackageFile("pkg\\Client\\Index.lua"));
    KelvoRequirementLists unsafeAsset;
    unsafeAsset.asset_paths = {"pack\\..\\..\\evil.bin"};
    unsafeAsset.asset_hashes = {1};
    unsafeAsset.asset_sizes = {10};
    const struct
    {
        const char* name;
        std::string reply;
        const char* text;
    } cases[] = {
        {"the request failed", "", "Failed to retrieve Server Requirements!"},
        {"package lists of different lengths", SerializeRequirements(uneven),
         "Failed to retrieve Server Requirements! The reply is malformed."},
        {"asset lists of different lengths", SerializeRequirements(unevenAssets),
         "Failed to retrieve Server Requirements! The reply is malformed."},
        {"a reply cut short", whole.substr(0, whole.size() - 3),
         "Failed to retrieve Server Requirements! The reply is malformed."},
        {"a package path climbing out", SerializeRequirements(OnePackageFile("pkg\\..\\..\\evil.lua")),
         "The server listed a file that cannot be stored: 'pkg\\..\\..\\evil.lua'!"},
        {"an absolute package path", SerializeRequirements(OnePackageFile("/etc/evil.lua")),
         "The server listed a file that cannot be stored: '/etc/evil.lua'!"},
        {"an asset path climbing out", SerializeRequirements(unsafeAsset),
         "The server listed a file that cannot be stored: 'pack\\..\\..\\evil.bin'!"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        client = std::make_unique<RecordingClient>();
        g_TransferState = ClientTransferState::Connecting;
        Reply(c.reply);
        ASSERT_EQ(client->closes.size(), 1u);
        EXPECT_EQ(client->closes[0].first, DownloadFailed);
        EXPECT_EQ(client->closes[0].second, c.text);
        // Nothing was checked, moved or queued.
        EXPECT_EQ(g_TransferState.load(), ClientTransferState::Connecting);
        EXPECT_TRUE(g_PendingFiles.empty());
    }
}

// A large file listed at 4 GiB whose served bytes (600,000 of them) carry the listed hash is not
// the file the server listed: it is discarded and the join ends.
TEST_F(ClientJoin, ADownloadMustHaveTheListedSize)
{
    std::string served(600000, '\0');
    for (size_t i = 0; i < served.size(); ++i)
        served[i] = static_cast<char>((i * 131) & 0xFF);
    std::ofstream("served.bin", std::ios::binary) << served;
    uint64_t size = 0;
    const uint32_t hash = HashFile("served.bin", size);
    fs::remove("served.bin");

    httplib::Server server;
    server.Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(served, "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    const auto listening = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(1));
    while (!server.is_running() && std::chrono::steady_clock::now() < listening)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_ServerHost = "127.0.0.1";
    g_ServerPort = static_cast<uint16_t>(port);

    KelvoRequirementLists lists;
    lists.asset_paths = {"desert\\big.bin"};
    lists.asset_hashes = {hash};
    lists.asset_sizes = {4294967295u};
    Reply(SerializeRequirements(lists), [] { return fs::exists("Assets/desert/big.bin"); });
    server.stop();
    thread.join();

    EXPECT_FALSE(fs::exists("Assets/desert/big.bin"));
    // (This client's close reaches no transport, so its transfer runs on to the map load.)
    ASSERT_GE(client->closes.size(), 1u);
    EXPECT_EQ(client->closes[0].first, DownloadFailed);
    EXPECT_EQ(client->closes[0].second, "Failed to download file: 'desert\\big.bin'!");
}

// A Package.toml the server sent that the reader refuses (nested or keyed beyond its bounds, or
// simply broken) ends the join with a text naming the package, instead of crashing the client or
// loading without the manifest; one within the bounds loads on.
TEST_F(ClientJoin, AServersPackageTomlThatCannotBeReadEndsTheJoin)
{
    const auto repeat = [](const std::string& piece, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    const std::string header = "[package]\nname = \"p\"\ntype = \"script\"\n";
    const struct
    {
        const char* name;
        std::string text;
        bool ends_join;
    } cases[] = {
        {"arrays 10,000 deep", header + "assets_requirements = " + repeat("[", 10000) + repeat("]", 10000) + "\n",
         true},
        {"a key of 100,000 parts", header + repeat("a.", 99999) + "a = 1\n", true},
        {"a broken line", header + "name = \n", true},
        {"deep but within the bounds", header + "x = " + repeat("[", 100) + repeat("]", 100) + "\n", false},
        // More than a client holds of what a server sends: tables cost hundreds of bytes each.
        {"keys of 128 parts making 25,000 tables", header + [&] {
             std::string keys;
             for (int i = 0; i < 200; ++i)
                 keys += "k" + std::to_string(i) + repeat(".a", 127) + " = 1\n";
             return keys;
         }(), true},
        {"a text over 4 MiB", header + "# " + repeat("x", 4u << 20) + "\n", true},
        {"a byte-order mark first, as some editors write", "\xEF\xBB\xBF" + header, false},
    };
    g_ServerMap = "kelvo-world::BlankMap";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        client = std::make_unique<RecordingClient>();
        fs::remove_all(g_PackagesFolder);
        fs::create_directories(fs::path(g_PackagesFolder) / "deep");
        std::ofstream(fs::path(g_PackagesFolder) / "deep" / "Package.toml", std::ios::binary) << c.text;
        client->LoadServerMap(false);
        if (!c.ends_join)
        {
            EXPECT_TRUE(client->closes.empty());
            continue;
        }
        ASSERT_EQ(client->closes.size(), 1u);
        EXPECT_EQ(client->closes[0].first, MapLoadFailed);
        EXPECT_EQ(client->closes[0].second, "The Package.toml of 'deep' sent by the server cannot be read!");
    }
    g_ServerMap.clear();
}

// A stage of the transfer that fails ends the join there: once the connection is closed nothing
// more is asked for (no send on the closed connection) and the map is never loaded.
TEST_F(ClientJoin, AFailedFileEndsTheJoinThere)
{
    // Nine small files: eight are asked for at once, the ninth waits for room.
    KelvoRequirementLists lists;
    for (int i = 0; i < 9; ++i)
    {
        lists.package_paths.push_back("pkg\\Client\\f" + std::to_string(i) + ".lua");
        lists.package_hashes.push_back(1000u + i);
        lists.package_sizes.push_back(10);
    }
    lists.package_names = {"pkg"};
    const auto invalidFile = [](const std::string& path) {
        std::vector<uint8_t> bytes(256);
        kelvo::network::NetWriter w(bytes.data(), bytes.size());
        w.WriteString(path);
        bytes.resize(w.Size());
        return bytes;
    };
    const struct
    {
        const char* name;
        bool invalid; // the server answers that it does not offer the file, else sends wrong bytes
    } cases[] = {
        {"a file whose bytes do not match", false},
        {"a file the server does not offer", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto closing = JoinUntilAsked(client, lists, 8);
        ClosingClient& joining = *closing;
        ASSERT_EQ(joining.requested.size(), 8u);
        ASSERT_TRUE(joining.closes.empty());

        const std::string first = joining.requested.front();
        const uint32_t hash = 1000u + static_cast<uint32_t>(std::stoi(first.substr(first.rfind('f') + 1)));
        if (c.invalid)
        {
            const std::vector<uint8_t> message = invalidFile(first);
            kelvo::network::NetReader reader(message.data(), message.size());
            joining.HandleSignal(0, static_cast<uint8_t>(kelvo::network::KelvoPacketSignalType::InvalidFile), reader);
        }
        else
        {
            // The listed size, not the listed hash.
            const std::vector<uint8_t> message = FileMessage(first, hash, "0123456789");
            kelvo::network::NetReader reader(message.data(), message.size());
            joining.HandleFile(0, 2, reader);
        }
        ASSERT_EQ(joining.closes.size(), 1u);
        EXPECT_EQ(joining.closes[0].first, DownloadFailed);
        EXPECT_EQ(joining.closes[0].second, "Failed to download file: '" + first + "'!");
        for (int i = 0; i < 20; ++i)
            joining.Tick(0.01f);
        EXPECT_EQ(joining.afterClose, std::vector<std::string>{});
        EXPECT_EQ(joining.closes.size(), 1u);
        EXPECT_FALSE(joining.IsLoaded());
    }
}

// A server that answers no small file asked of it ends the join once the file-answer time has
// passed without any answer, naming the first file asked for; an answer gives the files still
// outstanding the whole time again. The client's time is what its ticks are told.
TEST_F(ClientJoin, AFileTheServerNeverAnswersEndsTheJoin)
{
    KelvoRequirementLists lists;
    for (int i = 0; i < 2; ++i)
    {
        const std::string content = "content " + std::to_string(i);
        lists.package_paths.push_back("pkg\\Client\\f" + std::to_string(i) + ".lua");
        lists.package_hashes.push_back(Hash31(content));
        lists.package_sizes.push_back(static_cast<uint32_t>(content.size()));
    }
    lists.package_names = {"pkg"};
    const struct
    {
        const char* name;
        bool answerFirst; // the server sends the first file asked for, then nothing more
    } cases[] = {
        {"no answer at all", false},
        {"one answer, then silence", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto closing = JoinUntilAsked(client, lists, 2);
        ClosingClient& joining = *closing;
        ASSERT_EQ(joining.requested.size(), 2u);

        joining.Tick(kFileAnswerTimeoutSeconds * 0.75f);
        EXPECT_TRUE(joining.closes.empty());
        std::string waiting = joining.requested[0];
        if (c.answerFirst)
        {
            const std::string& path = joining.requested[0];
            const std::string content = "content " + path.substr(path.rfind('f') + 1, 1);
            const std::vector<uint8_t> message = FileMessage(path, Hash31(content), content);
            kelvo::network::NetReader reader(message.data(), message.size());
            joining.HandleFile(0, 2, reader);
            ASSERT_TRUE(joining.closes.empty());
            joining.Tick(kFileAnswerTimeoutSeconds * 0.75f);
            EXPECT_TRUE(joining.closes.empty());
            waiting = joining.requested[1];
        }
        joining.Tick(kFileAnswerTimeoutSeconds * 0.3f);
        ASSERT_EQ(joining.closes.size(), 1u);
        EXPECT_EQ(joining.closes[0].first, DownloadFailed);
        EXPECT_EQ(joining.closes[0].second, "Failed to download file: '" + waiting + "'!");
        for (int i = 0; i < 5; ++i)
            joining.Tick(kFileAnswerTimeoutSeconds);
        EXPECT_EQ(joining.afterClose, std::vector<std::string>{});
        EXPECT_EQ(joining.closes.size(), 1u);
    }
}

// A large file whose server accepts the request and then sends nothing ends the join once nothing
// has arrived for the file-answer time, instead of waiting on the socket's read time-out.
TEST_F(ClientJoin, ALargeFileTheServerNeverSendsEndsTheJoin)
{
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    // The server gives up by itself only long after the file-answer time.
    const auto gives_up = kelvo::e2e::Scaled(std::chrono::seconds(20));
    httplib::Server server;
    server.Get("/file", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock held(lock);
        released.wait_for(held, gives_up, [&] { return release; });
        response.status = 503;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    const auto listening = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(1));
    while (!server.is_running() && std::chrono::steady_clock::now() < listening)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_ServerHost = "127.0.0.1";
    g_ServerPort = static_cast<uint16_t>(port);

    client->SetFileAnswerTimeout(1.0f);
    KelvoRequirementLists lists;
    lists.asset_paths = {"desert\\big.bin"};
    lists.asset_hashes = {1};
    lists.asset_sizes = {600000};
    const auto start = std::chrono::steady_clock::now();
    Reply(SerializeRequirements(lists));
    const auto waited = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard held(lock);
        release = true;
    }
    released.notify_all();
    server.stop();
    thread.join();

    // (This client's close reaches no transport, so its transfer runs on to the map load.)
    ASSERT_GE(client->closes.size(), 1u);
    EXPECT_EQ(client->closes[0].first, DownloadFailed);
    EXPECT_EQ(client->closes[0].second, "Failed to download file: 'desert\\big.bin'!");
    // Before the server gave up by itself.
    EXPECT_LT(waited, kelvo::e2e::ScaledBelow(std::chrono::seconds(20), gives_up));
}

// The requirement lists are bounded whatever the answer: one without end (with or without a length,
// or declared larger than the bound), a silent one and a trickling one each end the request with
// an Error line naming it and why, and an empty reply in the mailbox (which ends the join).
TEST_F(ClientJoin, TheRequirementListsAreBounded)
{
    const std::string too_large = "The answer is larger than the 67108864 bytes allowed.";
    // A case that ends by its byte bound has a silence bound no busy machine reaches.
    const struct
    {
        const char* route;
        float stall;
        std::string why;
    } cases[] = {
        {"/endless", 10.0f, too_large},
        {"/chunked", 10.0f, too_large},
        {"/declared", 10.0f, too_large},
        {"/silent", 1.0f, "Nothing arrived for 1.0 seconds."},
        {"/trickle", 1.0f, "It arrived too slowly: "},
    };
    // What the server sends besides the body counts too: a head, a chunk-size line or trailer lines
    // without end fail the list at once, long before its silence bound.
    using B = content_test::RawPeer::Behaviour;
    const std::pair<B, const char*> heads[] = {{B::HeaderLine, "Its head is too large"},
                                               {B::HeaderLines, "Its head is too large"},
                                               {B::ChunkLine, "Its chunked body is malformed"},
                                               {B::Trailers, "Its head is too large"}};
    const std::chrono::seconds silence(20);
    for (const auto& [behaviour, why] : heads)
    {
        content_test::RawPeer server(behaviour);
        const std::string host = "127.0.0.1:" + std::to_string(server.Port());
        SCOPED_TRACE(host);
        LogCapture log;
        const auto mailbox = NewTransferMailbox();
        const auto start = std::chrono::steady_clock::now();
        RequestRequirements(mailbox, host, static_cast<float>(silence.count()));
        std::optional<std::string> reply;
        while (!reply && std::chrono::steady_clock::now() - start < kelvo::e2e::Scaled(std::chrono::seconds(15)))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard lock(mailbox->lock);
            reply = mailbox->requirements;
        }
        ASSERT_TRUE(reply.has_value()) << "no reply in time";
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  kelvo::e2e::ScaledBelow(std::chrono::seconds(5), silence));
        EXPECT_EQ(*reply, "");
        EXPECT_EQ(log.Count("Failed to run HTTP Request: '" + host + "/requirements'. " + why, "[error]"), 1);
    }
    for (const auto& [route, stall, why] : cases)
    {
        SCOPED_TRACE(route);
        content_test::MisbehavingPeer<> server;
        server.AnswerOthersAs(route);
        const std::string host = "127.0.0.1:" + std::to_string(server.Port());
        LogCapture log;
        const auto mailbox = NewTransferMailbox();
        const auto start = std::chrono::steady_clock::now();
        RequestRequirements(mailbox, host, stall);
        std::optional<std::string> reply;
        while (!reply && std::chrono::steady_clock::now() - start < kelvo::e2e::Scaled(std::chrono::seconds(30)))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard lock(mailbox->lock);
            reply = mailbox->requirements;
        }
        ASSERT_TRUE(reply.has_value()) << "no reply in time";
        EXPECT_EQ(*reply, "");
        EXPECT_EQ(log.Count("Failed to run HTTP Request: '" + host + "/requirements'. " + why, "[error]"), 1);
    }
}

// A large file is bounded by its listed size whatever the answer's framing, and by silence and
// pace: a body without end (without a length, in chunks, or declared larger) and a trickle end the
// join naming the file, and neither the file nor a partial one is left.
TEST_F(ClientJoin, ALargeFileIsBoundedByItsListedSize)
{
    // A case that ends by its byte bound has a silence bound no busy machine reaches.
    const std::pair<const char*, float> cases[] = {
        {"/endless", 10.0f}, {"/chunked", 10.0f}, {"/declared", 10.0f}, {"/trickle", 1.0f}};
    for (const auto& [route, stall] : cases)
    {
        SCOPED_TRACE(route);
        content_test::MisbehavingPeer<> server;
        server.AnswerOthersAs(route);
        g_ServerHost = "127.0.0.1";
        g_ServerPort = static_cast<uint16_t>(server.Port());
        client = std::make_unique<RecordingClient>();
        g_TransferState = ClientTransferState::Connecting;
        g_ClientConnected = true; // the previous client's end cleared it
        client->SetFileAnswerTimeout(stall);
        KelvoRequirementLists lists;
        lists.asset_paths = {"desert\\big.bin"};
        lists.asset_hashes = {1};
        lists.asset_sizes = {700000};
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        Reply(SerializeRequirements(lists));
        EXPECT_LT(std::chrono::steady_clock::now() - start, kelvo::e2e::Scaled(std::chrono::seconds(20)));
        ASSERT_GE(client->closes.size(), 1u);
        EXPECT_EQ(client->closes[0].first, DownloadFailed);
        EXPECT_EQ(client->closes[0].second, "Failed to download file: 'desert\\big.bin'!");
        EXPECT_EQ(log.Count("Failed to download file 'desert\\big.bin' over HTTP.", "[error]"), 1);
        EXPECT_EQ(log.Count(std::string(route) == "/trickle" ? "It arrived too slowly: "
                                                             : "The answer is larger than the 700000 bytes allowed.",
                            "[error]"),
                  1);
        for (const char* left : {"Assets/desert/big.bin", "Assets/desert/big.bin.part",
                                 "Assets/desert/big.bin.part.download"})
            EXPECT_FALSE(fs::exists(left)) << left;
    }
}
