// The HTTP object against a loopback server: synchronous requests, results handed to the main
// thread in a later delivery, callback errors, unloading during a request, thread clean-up, and
// the bounds of every request against a misbehaving peer.
#include "../content/MisbehavingPeer.h"
#include "../e2e/harness/WaitScale.h"
#include "../scripting/Fakes.h"
#include "LocalHTTPServer.h"
#include "NativesTestSupport.h"

#include "content/HTTPClient.h"
#include "network/Server.h"
#include "scripting/ScriptClass.h"
#include "scripting/api/SHTTP.h"
#include "scripting/binding/Binding.h"

#include <chrono>
#include <thread>

using namespace kelvo::scripting;
using kelvo::scripting::fakes::FakeEngine;
using kelvo::scripting::fakes::MakeFake;
using kelvo::test::ClosedPort;
using kelvo::test::LocalHTTPServer;
using kelvo::test::LogRecorder;
using kelvo::test::SilentPeer;

namespace
{
using Headers = SHTTP::Headers;

class HTTPTest : public kelvo::test::ServerFolderTest
{
protected:
    void TearDown() override
    {
        http.reset();
        ServerFolderTest::TearDown();
    }

    // Delivers until the predicate holds (or ten seconds pass), like the main loop's ticks.
    template <class P>
    bool DeliverUntil(P done)
    {
        const auto end = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(10));
        while (!done())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            http->DeliverResults();
        }
        return true;
    }

    // A callback that records (status, data) and the thread it ran on.
    struct Recorded
    {
        std::int64_t status = -1;
        std::string data;
        std::thread::id thread;
        int calls = 0;
    };
    ScriptFunctionRef Recorder(Recorded& r)
    {
        return MakeFake([&r](const std::vector<ScriptValue>& args) {
            ++r.calls;
            r.status = args.at(0).GetInteger();
            r.data = args.at(1).GetString();
            r.thread = std::this_thread::get_id();
            return ScriptValue();
        });
    }
    void Get(const std::string& uri, const std::string& endpoint, Recorded& r, std::string method = "GET")
    {
        http->Request(uri, endpoint, method, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Recorder(r));
    }

    FakeEngine engine;
    std::unique_ptr<SHTTP> http = std::make_unique<SHTTP>(engine);
};

TEST_F(HTTPTest, RequestSyncReturnsStatusAndData)
{
    LocalHTTPServer server;
    ClosedPort closed;
    struct Case
    {
        std::string uri;
        std::string endpoint;
        std::string method;
        std::int64_t status;
        std::string data;
        std::string logged; // an error line that must appear ("" for none)
    };
    const Case cases[] = {
        {server.Uri(), "/ok", "GET", 200, std::string("hello\0world", 11), ""},
        {server.Uri(), "/missing", "GET", 404, "", "Status 404"},
        {server.Uri(), "/ok", "get", 0, "", "Invalid Method: get."},
        {server.Uri(), "/ok\r\nX: y", "GET", 0, "", "Invalid Header or Endpoint"},
        {closed.Uri(), "/ok", "GET", 0, "", "Failed to run HTTP Request: '" + closed.Uri() + "/ok'."},
        {server.Uri(), "/query?token=secret", "GET", 200, "secret", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.uri + c.endpoint + " " + c.method);
        LogRecorder::Get().Clear();
        auto result = SHTTP::RequestSync(c.uri, c.endpoint, c.method, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result.at("Status").GetInteger(), c.status);
        EXPECT_EQ(result.at("Data").GetString(), c.data);
        if (!c.logged.empty())
        {
            EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, c.logged), 1) << LogRecorder::Get().All();
        }
        EXPECT_EQ(LogRecorder::Get().Count(-1, "secret"), 0) << "a logged URL keeps no query string";
    }
    // An address the client cannot take at all is the caller's error, not a status.
    EXPECT_EQ(kelvo::scripting::fakes::ErrorOf([] {
                  SHTTP::RequestSync("ftp://127.0.0.1:1", "/file?token=secret", std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt);
              }),
              "Failed to run HTTP Request: 'ftp://127.0.0.1:1/file'. 'ftp' scheme is not supported.");
}

TEST_F(HTTPTest, DefaultsAndArgumentsReachTheServer)
{
    LocalHTTPServer server;
    auto result = SHTTP::RequestSync(server.Uri(), "/echo", "POST", "payload", std::nullopt, std::nullopt,
                                     Headers{{"X-Test", "1"}});
    EXPECT_EQ(result.at("Data").GetString(), "payload|application/json|1");
    // Through the static binding, with the uri alone: a GET of the empty path.
    IFunction* sync = nullptr;
    for (auto& f : http->GetClass()->GetStaticFunctions())
        if (f->GetName() == "RequestSync")
            sync = f.get();
    ASSERT_NE(sync, nullptr);
    ScriptValue value = sync->Call({ScriptValue::String(server.Uri())});
    ASSERT_EQ(value.Kind(), ScriptValueKind::Map);
    EXPECT_EQ(value.GetMap()->at(ScriptValue::String("Status")).GetInteger(), 404); // no route for "/"
    EXPECT_EQ(fakes::ErrorOf([&] { sync->Call({ScriptValue::String(server.Uri()), ScriptValue()}); }),
              "Error on calling method 'RequestSync': Expected 'string', got 'nil' in the 2nd parameter.");
}

TEST_F(HTTPTest, ResultsArriveInALaterDeliveryOnTheDeliveringThread)
{
    LocalHTTPServer server;
    ClosedPort closed;
    Recorded ok, missing, refused;
    Get(server.Uri(), "/ok", ok);
    Get(server.Uri(), "/missing", missing);
    Get(closed.Uri(), "/", refused);
    // Never during the call.
    EXPECT_EQ(ok.calls + missing.calls + refused.calls, 0);
    ASSERT_TRUE(DeliverUntil([&] { return ok.calls && missing.calls && refused.calls; }));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.data, std::string("hello\0world", 11));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.data, "");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.data, "");
    for (const auto* r : {&ok, &missing, &refused})
    {
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->thread, std::this_thread::get_id());
    }
    EXPECT_EQ(http->PendingRequestCount(), 0u);
}

TEST_F(HTTPTest, RequestsWithoutAResultAreStillCounted)
{
    LocalHTTPServer server;
    Recorded lower;
    Get(server.Uri(), "/ok", lower, "post"); // not one of the seven method names
    http->Request(server.Uri(), "/ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt); // no callback
    http->Request("ftp://127.0.0.1:1", "/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt);
    EXPECT_EQ(http->PendingRequestCount(), 3u);
    ASSERT_TRUE(DeliverUntil([&] { return http->PendingRequestCount() == 0; }));
    EXPECT_EQ(lower.calls, 0);
    EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, "Invalid Method: post."), 1);
}

TEST_F(HTTPTest, ACallbackErrorIsLoggedAndTheNextResultIsDelivered)
{
    LocalHTTPServer server;
    int failing = 0;
    http->Request(server.Uri(), "/ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  ScriptFunctionRef(MakeFake([&](const std::vector<ScriptValue>&) -> ScriptValue {
                      ++failing;
                      throw std::runtime_error("callback exploded");
                  })));
    ASSERT_TRUE(DeliverUntil([&] { return failing == 1; }));
    Recorded next;
    Get(server.Uri(), "/ok", next);
    ASSERT_TRUE(DeliverUntil([&] { return next.calls == 1; }));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, "Lua Error on HTTP Request Callback:\n\tcallback exploded\n"), 1)
        << LogRecorder::Get().All();
}

TEST_F(HTTPTest, CallbacksRunOutsideTheQueueLockAndMayStartRequests)
{
    LocalHTTPServer server;
    Recorded second;
    int first = 0;
    http->Request(server.Uri(), "/ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  ScriptFunctionRef(MakeFake([&](const std::vector<ScriptValue>&) {
                      ++first;
                      // Re-entering the delivery would deadlock if the lock were held here.
                      http->DeliverResults();
                      Get(server.Uri(), "/ok", second);
                      return ScriptValue();
                  })));
    ASSERT_TRUE(DeliverUntil([&] { return second.calls == 1; }));
    EXPECT_EQ(first, 1);
}

TEST_F(HTTPTest, ShutdownAbandonsRequestsAtOnceAndNeverRunsTheirCallbacks)
{
    // A peer that never answers held the unload for the whole read time-out before.
    SilentPeer silent;
    const std::chrono::milliseconds slowness(2000);
    LocalHTTPServer server(static_cast<int>(slowness.count()));
    Recorded hung, slow, queued;
    Get(silent.Uri(), "/", hung);
    Get(server.Uri(), "/slow", slow);
    for (int i = 0; i < 20; ++i)
        Get(silent.Uri(), "/", queued); // more than the workers: most wait in the queue
    std::this_thread::sleep_for(kelvo::e2e::Scaled(std::chrono::milliseconds(200)));
    const auto start = std::chrono::steady_clock::now();
    http.reset(); // what unloading the package does
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kelvo::e2e::ScaledBelow(std::chrono::seconds(1), slowness));
    EXPECT_EQ(hung.calls + slow.calls + queued.calls, 0);
    EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Debug, "Waiting HTTP Request to finish..."), 1);
    EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, "Failed to run HTTP Request"), 0) << LogRecorder::Get().All();
}

// Every script request is bounded in bytes, silence and pace, whatever the answer's framing: the
// synchronous form returns status 0 with no data within the bounds (so the tick waits no longer),
// the asynchronous one calls back with status 0, and each logs an Error line naming the address
// and why. (The bounds are lowered here: 64 KiB, and a second or less of silence.)
TEST_F(HTTPTest, EveryRequestIsBoundedWhateverItsAnswer)
{
    const KelvoHTTPBounds saved = SHTTP::RequestBounds();
    SHTTP::RequestBounds().max_bytes = 64 * 1024;
    struct Restore
    {
        KelvoHTTPBounds saved;
        ~Restore() { SHTTP::RequestBounds() = saved; }
    } restore{saved};
    const std::string too_large = "The answer is larger than the 65536 bytes allowed.";
    // A case that ends by its byte bound has a silence bound no busy machine reaches.
    const struct
    {
        const char* route;
        const char* method;
        int stall_ms;
        std::string why;
    } cases[] = {
        {"/endless", "GET", 10000, too_large},
        {"/chunked", "GET", 10000, too_large},
        {"/declared", "GET", 10000, too_large},
        {"/endless", "POST", 10000, too_large},
        {"/silent", "GET", 1000, "Nothing arrived for 1.0 seconds."},
        {"/trickle", "GET", 1000, "It arrived too slowly: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.method) + " " + c.route);
        SHTTP::RequestBounds().stall = std::chrono::milliseconds(c.stall_ms);
        content_test::MisbehavingPeer<> peer;
        const std::string uri = "http://127.0.0.1:" + std::to_string(peer.Port());
        LogRecorder::Get().Clear();
        const auto start = std::chrono::steady_clock::now();
        auto result = SHTTP::RequestSync(uri, std::string(c.route) + "?token=secret", std::string(c.method),
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(c.stall_ms) + kelvo::e2e::Scaled(std::chrono::seconds(5)));
        EXPECT_EQ(result.at("Status").GetInteger(), 0);
        EXPECT_EQ(result.at("Data").GetString(), "");
        const std::string line = "Failed to run HTTP Request: '" + uri + c.route + "'. " + c.why;
        EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, line), 1) << LogRecorder::Get().All();

        Recorded r;
        Get(uri, c.route, r, c.method);
        ASSERT_TRUE(DeliverUntil([&] { return r.calls == 1; }));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, "");
        EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, line), 2) << LogRecorder::Get().All();
        EXPECT_EQ(LogRecorder::Get().Count(-1, "secret"), 0);
    }
}

// What a peer sends before any body counts too, and the connection's bound covers the TLS
// handshake: a head or a chunk-size line that never ends and a handshake that trickles end a
// script's request (synchronous or not) at once or at its connect bound, with a line saying why.
TEST_F(HTTPTest, AHostileHeadOrHandshakeEndsAScriptRequest)
{
    const KelvoHTTPBounds saved = SHTTP::RequestBounds();
    struct Restore
    {
        KelvoHTTPBounds saved;
        ~Restore() { SHTTP::RequestBounds() = saved; }
    } restore{saved};
    // Only the bound under test can end a case: the pace window is longer than any case may take.
    SHTTP::RequestBounds().stall = std::chrono::seconds(20);
    SHTTP::RequestBounds().connect = std::chrono::seconds(1);
    using B = content_test::RawPeer::Behaviour;
    const struct
    {
        B behaviour;
        const char* scheme;
        const char* why;
    } cases[] = {
        {B::HeaderLine, "http", "Its head is too large"},
        {B::HeaderLines, "http", "Its head is too large"},
        {B::ChunkLine, "http", "Its chunked body is malformed"},
        {B::TlsTrickle, "https", "The connection (TLS handshake included) was not made within 1.0 seconds."},
    };
    for (const auto& c : cases)
    {
        content_test::RawPeer peer(c.behaviour, std::chrono::milliseconds(200));
        const std::string uri = peer.Url(c.scheme);
        SCOPED_TRACE(uri);
        LogRecorder::Get().Clear();
        const auto start = std::chrono::steady_clock::now();
        auto result = SHTTP::RequestSync(uri, std::string("/x?token=secret"), std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  SHTTP::RequestBounds().connect + kelvo::e2e::Scaled(std::chrono::seconds(4)));
        EXPECT_EQ(result.at("Status").GetInteger(), 0);
        const std::string line = "Failed to run HTTP Request: '" + uri + "/x'. " + c.why;
        EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, line), 1) << LogRecorder::Get().All();

        Recorded r;
        Get(uri, "/x", r);
        ASSERT_TRUE(DeliverUntil([&] { return r.calls == 1; }));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(LogRecorder::Get().Count(KelvoLog::Error, line), 2) << LogRecorder::Get().All();
    }
}

// A stop reaches a synchronous request that holds the tick: it returns at once with no answer,
// long before its silence bound.
TEST_F(HTTPTest, AStopEndsASynchronousRequestAtOnce)
{
    content_test::MisbehavingPeer<> peer;
    const std::string uri = "http://127.0.0.1:" + std::to_string(peer.Port());
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_IsStopping = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = SHTTP::RequestSync(uri, std::string("/silent"), std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    g_IsStopping = false;
    EXPECT_LT(took, kelvo::e2e::ScaledBelow(std::chrono::seconds(10), SHTTP::RequestBounds().stall))
        << "it waited for its silence bound";
    EXPECT_EQ(result.at("Status").GetInteger(), 0);
    EXPECT_EQ(result.at("Data").GetString(), "");
}

TEST_F(HTTPTest, ManyRequestsShareAFewWorkers)
{
    LocalHTTPServer server;
    SilentPeer silent;
    std::vector<Recorded> results(200);
    for (int i = 0; i < 4; ++i)
        Get(silent.Uri(), "/", results[static_cast<size_t>(i)]); // every worker busy for good
    for (size_t i = 4; i < results.size(); ++i)
        Get(server.Uri(), "/ok", results[i]);
    EXPECT_LE(http->WorkerCount(), SHTTP::kMaxWorkers);
    EXPECT_EQ(http->PendingRequestCount(), results.size());
    // The hung requests hold every worker: the rest wait their turn instead of getting threads.
    std::this_thread::sleep_for(kelvo::e2e::Scaled(std::chrono::milliseconds(200)));
    http->DeliverResults();
    int delivered = 0;
    for (const Recorded& r : results)
        delivered += r.calls;
    EXPECT_EQ(delivered, 0);
}

TEST_F(HTTPTest, UndeliveredResultsAreDroppedAtShutdown)
{
    LocalHTTPServer server;
    Recorded r;
    Get(server.Uri(), "/ok", r);
    std::this_thread::sleep_for(kelvo::e2e::Scaled(std::chrono::milliseconds(200))); // finished, not delivered
    http->Shutdown();
    http->DeliverResults();
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(http->PendingRequestCount(), 0u);
}

TEST_F(HTTPTest, RequestBindingArguments)
{
    IFunction* request = nullptr;
    for (auto& f : http->GetClass()->GetFunctions())
        if (f->GetName() == "Request")
            request = f.get();
    ASSERT_NE(request, nullptr);
    const ScriptValue self = ScriptValue::Userdata(type_hash<SHTTP>(), http.get());
    struct Case
    {
        std::vector<ScriptValue> args;
        std::string error;
    };
    const Case cases[] = {
        {{self}, "Incorrect number of arguments. Method 'Request'. Expected at least 1, got 0."},
        {{self, ScriptValue::Integer(1)},
         "Error on calling method 'Request': Expected 'string', got 'number' in the 1st parameter."},
        {{ScriptValue::String("x"), ScriptValue::String("http://127.0.0.1:1")},
         "Error on calling method 'Request': Expected 'HTTP', got 'string' in the 0th parameter."},
        {std::vector<ScriptValue>(10, self),
         "Incorrect number of arguments. Method 'Request'. Expected only 8, got 9."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fakes::ErrorOf([&] { request->Call(c.args); }), c.error);
    // The class refuses to make another object.
    EXPECT_EQ(fakes::ErrorOf([&] { http->GetClass()->GetFunctions().front()->Call({}); }),
              "You cannot instantiate HTTP! How did you find that??");
}
} // namespace
