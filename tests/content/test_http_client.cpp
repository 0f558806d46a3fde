// The HTTP client against local test servers: methods, failures, JSON, threads, downloads, the
// bounds of every answer against a misbehaving peer, and HTTPS with a test authority made at test
// time.
#include "content/HTTPClient.h"

#include "../e2e/harness/WaitScale.h"
#include "ContentTestUtil.h"
#include "MisbehavingPeer.h"
#include "OwnNamespaces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <future>
#include <thread>
#include <zlib.h>

using namespace content_test;
using json = nlohmann::json;
using kelvo::e2e::Scaled;

namespace
{
// A plain test server on a free loopback port, serving on its own thread.
class TestServer
{
public:
    explicit TestServer(std::string name, httplib::Server* server = nullptr)
        : name_(std::move(name)), own_(server ? nullptr : new httplib::Server), server_(server ? server : own_.get())
    {
        auto count = [this](const httplib::Request&, httplib::Response&) {
            ++requests;
            return httplib::Server::HandlerResponse::Unhandled;
        };
        server_->set_pre_routing_handler(count);
        server_->Get("/ok", [](const auto&, auto& res) { res.set_content("fine", "text/plain"); });
        server_->Get("/name", [this](const auto&, auto& res) { res.set_content(name_, "text/plain"); });
        server_->Get("/json", [](const auto&, auto& res) { res.set_content(R"({"a":1,"b":[true,null]})", "application/json"); });
        server_->Get("/notjson", [](const auto&, auto& res) { res.set_content("nope{", "application/json"); });
        server_->Get("/nocontent", [](const auto&, auto& res) { res.status = 204; });
        server_->Get("/missing", [](const auto&, auto& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server_->Get("/partial", [](const auto&, auto& res) {
            res.status = 206;
            res.set_content("part", "text/plain");
        });
        server_->Get("/redirect", [](const auto&, auto& res) { res.set_redirect("/ok"); });
        server_->Get("/file", [](const auto&, auto& res) {
            res.set_content(PatternBytes(1 << 20, 9), "application/octet-stream");
        });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("X-Test") + "|" +
                                req.get_header_value("Content-Type") + "|" + req.get_header_value("User-Agent") +
                                "|" + req.target,
                            "text/plain");
        };
        server_->Get("/echo", echo);
        server_->Post("/echo", echo);
        server_->Put("/echo", echo);
        server_->Patch("/echo", echo);
        server_->Delete("/echo", echo);
        server_->Options("/echo", echo);
        port = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        content_test::WaitUntilListening(*server_, thread_);
    }
    ~TestServer()
    {
        server_->stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    int port = -1;
    std::atomic<int> requests{0};

private:
    std::string name_;
    std::unique_ptr<httplib::Server> own_;
    httplib::Server* server_;
    std::thread thread_;
};

// A loopback port that nothing listens on: bound once to learn a free number, then closed.
int ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

const KelvoHTTPHeaders kNoHeaders;
} // namespace

TEST(HTTPClientTest, MethodsAndBodies)
{
    TestServer server("a");
    struct Case
    {
        const char* method;
        const char* endpoint;
        int status;
        std::string body;
    };
    const std::string ua = "cpp-httplib/0.9";
    const Case cases[] = {
        {"GET", "/ok", 200, "fine"},
        {"GET", "/redirect", 200, "fine"},
        {"GET", "/echo?x=1", 200, "GET||yes||" + ua + "|/echo?x=1"},
        {"POST", "/echo", 200, "POST|data|yes|text/plain|" + ua + "|/echo"},
        {"PUT", "/echo", 200, "PUT|data|yes|text/plain|" + ua + "|/echo"},
        {"PATCH", "/echo", 200, "PATCH|data|yes|text/plain|" + ua + "|/echo"},
        {"DELETE", "/echo", 200, "DELETE|data|yes|text/plain|" + ua + "|/echo"},
        {"OPTIONS", "/echo", 200, "OPTIONS||yes||" + ua + "|/echo"},
        {"HEAD", "/ok", 200, ""},
        {"GET", "/nocontent", 204, ""},
        {"GET", "/missing", 404, ""},
    };
    LogCapture log;
    for (const Case& c : cases)
    {
        const auto [status, body] =
            KelvoHTTP::Run(server.url(), c.endpoint, c.method, "data", "text/plain", {{"X-Test", "yes"}}, false);
        EXPECT_EQ(status, c.status) << c.method << " " << c.endpoint;
        EXPECT_EQ(body, c.body) << c.method << " " << c.endpoint;
    }
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP Request: '" + server.url() +
                                             "/missing'. Status 404. Reason: Not Found - not here."));
    // An empty endpoint asks for "/", which this server does not have.
    EXPECT_EQ(KelvoHTTP::Run(server.url(), "", "GET", "", "", kNoHeaders, false).first, 404);
    // A compressed body arrives whole.
    const std::string big(50000, 'z');
    const auto compressed = KelvoHTTP::Run(server.url(), "/echo", "POST", big, "text/plain", kNoHeaders, true);
    EXPECT_EQ(compressed.second.substr(0, 5 + big.size()), "POST|" + big);
}

TEST(HTTPClientTest, RefusedRequestsSendNothing)
{
    TestServer server("a");
    LogCapture log;
    EXPECT_EQ(KelvoHTTP::Run(server.url(), "/ok", "get", "", "", kNoHeaders, false),
              (std::pair<int, std::string>{0, ""}));
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP Request: '" + server.url() + "/ok' - Invalid Method: get."));

    const KelvoHTTPHeaders injected = {{"X-Test", "a\r\nX-Evil: 1"}};
    EXPECT_EQ(KelvoHTTP::Run(server.url(), "/echo", "GET", "", "", injected, false).first, 0);
    const KelvoHTTPHeaders bad_name = {{"X-Te\nst", "a"}};
    EXPECT_EQ(KelvoHTTP::Run(server.url(), "/echo", "GET", "", "", bad_name, false).first, 0);
    EXPECT_EQ(KelvoHTTP::Run(server.url(), "/echo\r\nGET /ok", "GET", "", "", kNoHeaders, false).first, 0);
    EXPECT_EQ(KelvoHTTP::Run(server.url(), std::string("/echo\0x", 7), "GET", "", "", kNoHeaders, false).first, 0);
    EXPECT_EQ(KelvoHTTP::Run(server.url(), "/echo", "POST", "", "text/plain\r\nX-Evil: 1", kNoHeaders, false).first, 0);
    const KelvoHTTPHeaders no_name = {{"", "a"}};
    EXPECT_EQ(KelvoHTTP::Run(server.url(), "/echo", "GET", "", "", no_name, false).first, 0);
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Invalid Header or Endpoint."));
    EXPECT_EQ(server.requests, 0);

    EXPECT_THROW(KelvoHTTP::Run("ftp://127.0.0.1", "/x", "GET", "", "", kNoHeaders, false), std::invalid_argument);
}

TEST(HTTPClientTest, FailuresAreLoggedWithoutQueries)
{
    TestServer server("a");
    LogCapture log;
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ(KelvoHTTP::Run(closed, "/x?token=secret", "GET", "", "", kNoHeaders, false),
              (std::pair<int, std::string>{0, ""}));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Failed to run HTTP Request: '" + closed +
                                                       "/x'. The connection was refused or could not be made"))
        << log.Dump();
    EXPECT_TRUE(KelvoHTTP::Run(closed, "/x", "GET", json::object(), kNoHeaders).is_null());
    KelvoHTTP::Run(server.url(), "/missing?key=secret", "GET", "", "", kNoHeaders, false);
    // The uri's own user and query are credentials too: sent, never logged.
    const std::string with_user = "http://user:secret@127.0.0.1:" + std::to_string(ClosedPort());
    KelvoHTTP::Run(with_user, "/x", "GET", "", "", kNoHeaders, false);
    KelvoHTTP::Run(with_user + "/api?key=secret", "/x", "GET", "", "", kNoHeaders, false);
    KelvoHTTP::Run(with_user, "/x", "GET", "", "", {{"", "empty name"}}, false);
    std::promise<bool> done;
    KelvoHTTP::GetFile(with_user, "/file?key=secret", "never.bin", [&](bool ok) { done.set_value(ok); }, nullptr,
                       true);
    EXPECT_FALSE(done.get_future().get());
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Failed to run HTTP Request: 'http://127.0.0.1:")) << log.Dump();
    for (const auto& line : log.All())
        EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
    EXPECT_EQ(KelvoHTTP::StripQuery("/a/b?c=d#e"), "/a/b");
    EXPECT_EQ(KelvoHTTP::StripQuery("/a#frag"), "/a");
    const std::pair<const char*, const char*> addresses[] = {
        {"http://u:p@h:1/a?k=v", "http://h:1/a"},
        {"https://u@h", "https://h"},
        {"http://u:p@w@h/x", "http://h/x"},
        {"u:p@h:1", "h:1"},
        {"http://h/a@b?c", "http://h/a@b"},
        {"http://[::1%25lo]:8/x", "http://[::1%25lo]:8/x"},
    };
    for (const auto& [address, logged] : addresses)
        EXPECT_EQ(KelvoHTTP::LoggedAddress(address), logged) << address;
}

TEST(HTTPClientTest, JsonForms)
{
    TestServer server("a");
    LogCapture log;
    const json value = KelvoHTTP::Run(server.url(), "/json", "GET", json::object(), kNoHeaders);
    EXPECT_EQ(value, json::parse(R"({"a":1,"b":[true,null]})"));
    EXPECT_TRUE(KelvoHTTP::Run(server.url(), "/notjson", "GET", json::object(), kNoHeaders).is_null());
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Error parsing received JSON: "));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, ". Data: nope{"));
    EXPECT_TRUE(KelvoHTTP::ParseJSON("").is_null());
    EXPECT_TRUE(KelvoHTTP::ParseJSON("{/*c*/}").is_null());

    KelvoHTTPCallbacks callbacks;
    int status = -1;
    bool was_null = false;
    callbacks.on_json = [&](const json& v, int s) {
        status = s;
        was_null = v.is_null();
    };
    KelvoHTTP::DoRequest(callbacks, server.url(), "/nocontent", "GET", "", "", kNoHeaders, false);
    EXPECT_EQ(status, 204);
    EXPECT_TRUE(was_null);
    KelvoHTTP::DoRequest(callbacks, server.url(), "/missing", "GET", "", "", kNoHeaders, false);
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(was_null);
}

TEST(HTTPClientTest, ThreadedForms)
{
    TestServer server("a");
    LogCapture log;
    std::promise<std::pair<int, std::string>> result;
    auto thread = KelvoHTTP::RunOnThread(server.url(), "/ok", "GET", "", kNoHeaders,
                                         [&](const void* data, size_t size, int status) {
                                             result.set_value({status, std::string(static_cast<const char*>(data), size)});
                                         },
                                         "text/plain", false);
    ASSERT_TRUE(thread->joinable());
    thread->join();
    EXPECT_EQ(result.get_future().get(), (std::pair<int, std::string>{200, "fine"}));

    std::promise<int> json_status;
    KelvoHTTP::RunAsync(server.url(), "/json", "GET", "", kNoHeaders,
                        [&](const json& value, int status) { json_status.set_value(value.is_object() ? status : -1); });
    EXPECT_EQ(json_status.get_future().get(), 200);

    // A scheme that is not supported ends the request with status 0 on its thread.
    std::promise<int> ftp_status;
    KelvoHTTP::RunAsync("ftp://127.0.0.1", "/x", "GET", "", kNoHeaders,
                        [&](const void* data, size_t, int status) { ftp_status.set_value(data ? -1 : status); },
                        "text/plain", false);
    EXPECT_EQ(ftp_status.get_future().get(), 0);
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "scheme is not supported."));
}

TEST(HTTPClientTest, SplitURL)
{
    LogCapture log;
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"https://host.example:8080/files/pack.zip?v=2#frag", "https://host.example:8080", "/files/pack.zip?v=2"},
        {"host.example/file.zip", "", "host.example/file.zip"},
        {"http://h", "http://h", ""},
        {"", "", ""},
    };
    for (const auto& [url, first, second] : cases)
    {
        const auto parts = KelvoHTTP::SplitURL(url);
        EXPECT_EQ(parts.first, first) << url;
        EXPECT_EQ(parts.second, second) << url;
    }
}

// A download's temporary name is made anew: a link someone left there is replaced, and the file it
// leads to (outside the folder, or nowhere yet) is neither written nor made.
TEST(HTTPClientTest, ADownloadNeverWritesThroughALinkAtItsTemporaryName)
{
    TempWorkDir dir;
    TestServer server("first");
    LogCapture log;
    std::filesystem::create_directories("outside");
    std::ofstream("outside/kept.txt") << "kept";
    const struct
    {
        const char* name;
        const char* leads_to;
    } cases[] = {{"a link to a file", "outside/kept.txt"}, {"a link that leads nowhere", "outside/made.txt"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("in/got.bin.download");
        std::filesystem::create_directories("in");
        std::filesystem::create_symlink(std::filesystem::absolute(c.leads_to), "in/got.bin.download");
        bool done = false;
        KelvoHTTP::GetFile(server.url(), "/file", "in/got.bin", [&](bool ok) { done = ok; }, nullptr, true);
        EXPECT_TRUE(done);
        EXPECT_TRUE(ReadFile("in/got.bin") == PatternBytes(1 << 20, 9));
        EXPECT_EQ(ReadFile("outside/kept.txt"), "kept");
        EXPECT_FALSE(std::filesystem::exists("outside/made.txt"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("in/got.bin.download")));
    }
}

TEST(HTTPClientTest, Downloads)
{
    TempWorkDir dir;
    TestServer first("first");
    TestServer second("second");
    LogCapture log;

    std::vector<std::pair<uint64_t, uint64_t>> progress;
    bool done = false;
    KelvoHTTP::GetFile(first.url(), "/file", "down/nested/file.bin", [&](bool ok) { done = ok; },
                       [&](uint64_t received, uint64_t total) {
                           progress.emplace_back(received, total);
                           return true;
                       },
                       true);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ReadFile("down/nested/file.bin") == PatternBytes(1 << 20, 9));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, progress.back().second);

    // Cancelling through the progress callback.
    bool cancelled_ok = true;
    KelvoHTTP::GetFile(first.url(), "/file", "cancel.bin", [&](bool ok) { cancelled_ok = ok; },
                       [](uint64_t, uint64_t) { return false; }, true);
    EXPECT_FALSE(cancelled_ok);
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP File Request: '" + first.url() +
                                             "/file'. The download was cancelled."));
    // Success means the whole body reached the file. A failure leaves what was there before, and
    // no temporary file.
    struct Case
    {
        const char* name;
        const char* endpoint;
        std::string destination;
        void (*prepare)(const std::string& destination);
    };
    const Case failures[] = {
        {"a status other than 200", "/partial", "old.bin",
         [](const std::string& d) { std::ofstream(d) << "old"; }},
        {"the temporary file cannot be created", "/file", "blocked.bin",
         [](const std::string& d) { std::filesystem::create_directories(d + ".download/x"); }},
        {"the file cannot take the name", "/file", "taken",
         [](const std::string& d) { std::filesystem::create_directories(d + "/inside"); }},
    };
    for (const Case& c : failures)
    {
        SCOPED_TRACE(c.name);
        c.prepare(c.destination);
        const bool existed_before = std::filesystem::is_regular_file(c.destination);
        bool ok = true;
        KelvoHTTP::GetFile(first.url(), c.endpoint, c.destination, [&](bool result) { ok = result; }, nullptr, true);
        EXPECT_FALSE(ok);
        if (existed_before)
        {
            EXPECT_EQ(ReadFile(c.destination), "old");
        }
        EXPECT_FALSE(std::filesystem::is_regular_file(c.destination + ".download"));
    }

    // The shared client keeps its first host until it is released.
    KelvoHTTP::GetFile(first.url(), "/name", "shared1.txt", nullptr, nullptr, false);
    KelvoHTTP::GetFile(second.url(), "/name", "shared2.txt", nullptr, nullptr, false);
    EXPECT_EQ(ReadFile("shared1.txt"), "first");
    EXPECT_EQ(ReadFile("shared2.txt"), "first");
    KelvoHTTP::ReleaseSharedClient();
    KelvoHTTP::GetFile(second.url(), "/name", "shared3.txt", nullptr, nullptr, false);
    EXPECT_EQ(ReadFile("shared3.txt"), "second");
    KelvoHTTP::ReleaseSharedClient();
    KelvoHTTP::ReleaseSharedClient(); // nothing to release: returns at once

    std::promise<bool> async_done;
    KelvoHTTP::GetFileAsync(first.url(), "/ok", "async.txt", [&](bool ok) { async_done.set_value(ok); }, nullptr, true);
    EXPECT_TRUE(async_done.get_future().get());
    EXPECT_EQ(ReadFile("async.txt"), "fine");
}

namespace
{
// How one bounded request ended: what was reported (a callback or on_done) and the file it left.
struct Outcome
{
    bool reported = false;
    int status = -1;
    size_t body_bytes = 0;
    bool downloaded = false;
};

enum class Form
{
    Get,
    Post,
    File,
};

// Runs one request of the form against url + route under bounds (none when null) and waits for
// it at most `within`; one still running then is let go by `release` (its peer stops answering).
std::optional<Outcome> RunBounded(Form form, const std::string& url, const std::string& route,
                                  const KelvoHTTPBounds* bounds, std::chrono::milliseconds within,
                                  const std::function<void()>& release)
{
    auto outcome = std::async(std::launch::async, [=] {
        Outcome out;
        if (form == Form::File)
        {
            KelvoHTTP::GetFile(url, route, "bounded.bin", [&](bool ok) { out.downloaded = ok; }, nullptr, true,
                               bounds);
            return out;
        }
        KelvoHTTPCallbacks callbacks;
        callbacks.bounds = bounds;
        callbacks.on_raw = [&](const void*, size_t size, int status) {
            out.reported = true;
            out.status = status;
            out.body_bytes = size;
        };
        KelvoHTTP::DoRequest(callbacks, url, route, form == Form::Get ? "GET" : "POST", "data", "text/plain",
                             kNoHeaders, false);
        return out;
    });
    if (outcome.wait_for(within) == std::future_status::ready)
        return outcome.get();
    release();
    outcome.wait();
    return std::nullopt;
}
} // namespace

// Every answer is bounded in bytes whatever its framing (a length, chunks or the end of the
// connection), in silence and in pace: a request to a peer that sends without end, declares more
// than the bound, says nothing or trickles fails with an Error line naming what was asked (without
// its query) and why, reports status 0, and a download leaves neither the file nor its temporary.
// Redirects are followed by the client itself, on connections the request's stop reaches: a
// request sent on to another host still ends at once when it is abandoned, and an honest redirect
// still brings its answer (a download keeps nothing of the redirect's own body).
TEST(HTTPClientTest, ARedirectedRequestIsFollowedAndStillEndsAtAStop)
{
    TempWorkDir dir;
    TestServer target("second");
    MisbehavingPeer<> peer;
    const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer.Port());
    httplib::Server redirector;
    auto send_on = [&](const httplib::Request& req, httplib::Response& res) {
        const std::string to = req.path.rfind("/silent", 0) == 0 ? peer_url : target.url();
        res.set_redirect(to + req.path, 307);
        res.set_content(std::string(1000, 'r'), "text/plain");
    };
    redirector.Get(".*", send_on);
    redirector.Post(".*", send_on);
    TestServer hops("first", &redirector);

    // Honest redirects, to another host.
    {
        std::string body;
        KelvoHTTPCallbacks callbacks;
        callbacks.on_raw = [&](const void* data, size_t size, int) { body.assign(static_cast<const char*>(data), size); };
        KelvoHTTP::DoRequest(callbacks, hops.url(), "/name", "GET", "", "", kNoHeaders, false);
        EXPECT_EQ(body, "second");
        bool downloaded = false;
        KelvoHTTP::GetFile(hops.url(), "/file", "moved.bin", [&](bool ok) { downloaded = ok; }, nullptr, true);
        EXPECT_TRUE(downloaded);
        EXPECT_TRUE(ReadFile("moved.bin") == PatternBytes(1 << 20, 9));
    }
    // A stop 300 ms into a request that a redirect sent to a silent peer, long before its 20 s bound.
    for (const Form form : {Form::Get, Form::Post, Form::File})
    {
        SCOPED_TRACE(static_cast<int>(form));
        KelvoHTTPBounds bounds;
        bounds.stall = Scaled(std::chrono::seconds(20));
        const auto start = std::chrono::steady_clock::now();
        bounds.abandon = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
        const std::optional<Outcome> outcome =
            RunBounded(form, hops.url(), "/silent", &bounds, Scaled(std::chrono::seconds(15)), [] {});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::seconds(5))) << "the stop did not reach it";
        EXPECT_FALSE(outcome->downloaded);
        EXPECT_FALSE(outcome->reported);
        EXPECT_FALSE(std::filesystem::exists("bounded.bin"));
        EXPECT_FALSE(std::filesystem::exists("bounded.bin.download"));
    }
}

TEST(HTTPClientTest, EveryAnswerIsBoundedWhateverItsFraming)
{
    TempWorkDir dir;
    const std::string too_large = "The answer is larger than the 262144 bytes allowed.";
    // A case that ends by its byte bound has a silence bound no busy machine reaches.
    const struct
    {
        const char* route;
        int stall_ms;
        std::string why;
    } peers[] = {
        {"/endless", 10000, too_large},
        {"/chunked", 10000, too_large},
        {"/declared", 10000, too_large},
        {"/silent", 1000, "Nothing arrived for 1.0 seconds."},
        {"/trickle", 1000, "It arrived too slowly: "},
    };
    const struct
    {
        const char* name;
        Form form;
        const char* line;
    } forms[] = {
        {"GET", Form::Get, "Failed to run HTTP Request: '"},
        {"POST", Form::Post, "Failed to run HTTP Request: '"},
        {"file", Form::File, "Failed to run HTTP File Request: '"},
    };
    for (const auto& p : peers)
        for (const auto& f : forms)
        {
            SCOPED_TRACE(std::string(p.route) + " " + f.name);
            KelvoHTTPBounds bounds;
            // The silence bound is the one under test only where the line names it.
            bounds.stall = p.why == too_large ? Scaled(std::chrono::milliseconds(p.stall_ms))
                                               : std::chrono::milliseconds(p.stall_ms);
            bounds.min_bytes_per_second = 1024;
            bounds.max_bytes = 256 * 1024;
            auto peer = std::make_unique<MisbehavingPeer<>>();
            const std::string url = "http://127.0.0.1:" + std::to_string(peer->Port());
            LogCapture log;
            const auto start = std::chrono::steady_clock::now();
            const std::optional<Outcome> outcome = RunBounded(f.form, url, std::string(p.route) + "?key=secret",
                                                              &bounds, Scaled(std::chrono::seconds(20)), [&] { peer.reset(); });
            ASSERT_TRUE(outcome.has_value()) << "the request did not end within its wait";
            EXPECT_LT(std::chrono::steady_clock::now() - start, bounds.stall + Scaled(std::chrono::seconds(5)));
            if (f.form == Form::File)
            {
                EXPECT_FALSE(outcome->downloaded);
                EXPECT_FALSE(std::filesystem::exists("bounded.bin"));
                EXPECT_FALSE(std::filesystem::exists("bounded.bin.download"));
            }
            else
            {
                EXPECT_TRUE(outcome->reported);
                EXPECT_EQ(outcome->status, 0);
                EXPECT_EQ(outcome->body_bytes, 0u);
            }
            EXPECT_TRUE(log.HasContaining(KelvoLog::Error, f.line + url + p.route + "'. " + p.why)) << log.Dump();
        }

    // A request given no bounds runs under the defaults: 64 MiB at most.
    {
        MisbehavingPeer<> peer;
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port());
        LogCapture log;
        const std::optional<Outcome> outcome =
            RunBounded(Form::Get, url, "/endless", nullptr, Scaled(std::chrono::seconds(20)), [] {});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->status, 0);
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "The answer is larger than the 67108864 bytes allowed."))
            << log.Dump();
    }

    // A body of exactly the bound arrives whole; one byte less refuses it on its declared length.
    TestServer server("a");
    for (const uint64_t bound : {uint64_t{1} << 20, (uint64_t{1} << 20) - 1})
    {
        SCOPED_TRACE(bound);
        KelvoHTTPBounds exact;
        exact.max_bytes = bound;
        const std::optional<Outcome> file =
            RunBounded(Form::File, server.url(), "/file", &exact, Scaled(std::chrono::seconds(10)), [] {});
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->downloaded, bound == (uint64_t{1} << 20));
        EXPECT_EQ(std::filesystem::exists("bounded.bin"), bound == (uint64_t{1} << 20));
        std::filesystem::remove("bounded.bin");
    }
}

// A body that ends with the connection, cut by a stop of ours, is never taken as complete: an
// abandoned request reports nothing and an abandoned download leaves no file (nor its temporary).
TEST(HTTPClientTest, ABodyCutByAStopIsNeverComplete)
{
    TempWorkDir dir;
    for (const Form form : {Form::Get, Form::File})
    {
        SCOPED_TRACE(form == Form::Get ? "GET" : "file");
        auto peer = std::make_unique<MisbehavingPeer<>>();
        const std::string url = "http://127.0.0.1:" + std::to_string(peer->Port());
        LogCapture log;
        KelvoHTTPBounds bounds;
        const auto start = std::chrono::steady_clock::now();
        bounds.abandon = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200); };
        const std::optional<Outcome> outcome =
            RunBounded(form, url, "/slow", &bounds, Scaled(std::chrono::seconds(10)), [&] { peer.reset(); });
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->reported);
        EXPECT_FALSE(outcome->downloaded);
        EXPECT_FALSE(std::filesystem::exists("bounded.bin"));
        EXPECT_FALSE(std::filesystem::exists("bounded.bin.download"));
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "abandoned: '" + url + "/slow'.")) << log.Dump();
    }
}

namespace
{
// A test authority (ca.pem) and a server certificate for localhost (server.pem, server.key) in the
// current folder, made for this run only; false when openssl is not there.
bool MakeTestCertificates()
{
    if (std::system("command -v openssl > /dev/null") != 0)
        return false;
    const std::string script =
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj '/CN=Kelvo Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
        "-extfile ext.cnf 2>/dev/null";
    return std::system(script.c_str()) == 0;
}
} // namespace

TEST(HTTPClientTest, HttpsVerifiesTheServerCertificate)
{
    TempWorkDir dir;
    if (!MakeTestCertificates())
        GTEST_SKIP() << "openssl is not installed";
    httplib::SSLServer tls("server.pem", "server.key");
    ASSERT_TRUE(tls.is_valid());
    TestServer server("tls", &tls);
    const std::string url = "https://localhost:" + std::to_string(server.port);

    LogCapture log;
    KelvoHTTP::SetTrustedCAFile((dir.path() / "ca.pem").string());
    EXPECT_EQ(KelvoHTTP::Run(url, "/ok", "GET", "", "", kNoHeaders, false), (std::pair<int, std::string>{200, "fine"}));

    // Against the system's authorities the test certificate is not trusted.
    KelvoHTTP::SetTrustedCAFile("");
    EXPECT_EQ(KelvoHTTP::Run(url, "/ok?token=secret", "GET", "", "", kNoHeaders, false),
              (std::pair<int, std::string>{0, ""}));
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Failed to run HTTP Request: '" + url +
                                                       "/ok'. The server's TLS certificate was not accepted"))
        << log.Dump();
    const int served = server.requests;
    EXPECT_EQ(served, 1);
}

namespace
{
// Bounds whose time limits no busy machine reaches, so only the bound under test ends a request.
KelvoHTTPBounds LongBounds()
{
    KelvoHTTPBounds bounds;
    bounds.connect = Scaled(std::chrono::seconds(20));
    bounds.stall = Scaled(std::chrono::seconds(20));
    bounds.min_bytes_per_second = 1024;
    bounds.max_bytes = 256 * 1024;
    return bounds;
}
} // namespace

// Every byte a peer sends counts and every phase is bounded: a head that never ends, trailer lines
// that never end, a chunk-size line that never ends, a TLS handshake that trickles or never starts, and a fast start followed by
// a trickle all end at their bound (not at the silence bound, nor never) with a line saying why,
// for a request and a download alike.
TEST(HTTPClientTest, HostilePeersEndAtTheBoundTheyBreak)
{
    TempWorkDir dir;
    using B = RawPeer::Behaviour;
    const struct
    {
        const char* name;
        B behaviour;
        const char* scheme;
        void (*tighten)(KelvoHTTPBounds&);
        const char* why;
    } cases[] = {
        {"an endless header line", B::HeaderLine, "http", [](KelvoHTTPBounds&) {}, "Its head is too large"},
        {"endless header lines", B::HeaderLines, "http", [](KelvoHTTPBounds&) {}, "Its head is too large"},
        {"an endless chunk-size line", B::ChunkLine, "http", [](KelvoHTTPBounds&) {}, "Its chunked body is malformed"},
        {"an endless chunk extension", B::ChunkExtension, "http", [](KelvoHTTPBounds&) {},
         "Its body's framing is too large: "},
        {"endless trailer lines", B::Trailers, "http", [](KelvoHTTPBounds&) {}, "Its head is too large"},
        {"a trickled TLS handshake", B::TlsTrickle, "https",
         [](KelvoHTTPBounds& b) { b.connect = std::chrono::seconds(1); },
         "The connection (TLS handshake included) was not made within 1.0 seconds."},
        {"a silent TLS handshake", B::Silent, "https", [](KelvoHTTPBounds& b) { b.connect = std::chrono::seconds(1); },
         "The connection (TLS handshake included) was not made within 1.0 seconds."},
        {"a fast start, then a trickle", B::PaceDrop, "http",
         [](KelvoHTTPBounds& b) {
             b.stall = std::chrono::seconds(1);
             b.max_bytes = 200 << 20;
         },
         "It arrived too slowly: less than 1024 bytes a second over the last 1 seconds."},
    };
    // The cases run side by side, each against a peer of its own and into a file of its own.
    struct Run
    {
        std::string name;
        std::string url;
        std::string why;
        Form form;
        std::string file;
        std::unique_ptr<RawPeer> peer;
        std::future<std::pair<std::optional<Outcome>, std::chrono::steady_clock::duration>> result;
    };
    std::vector<Run> runs;
    LogCapture log;
    for (const auto& c : cases)
        for (const Form form : {Form::Get, Form::File})
        {
            Run run;
            run.name = std::string(c.name) + (form == Form::File ? " (file)" : " (request)");
            run.peer = std::make_unique<RawPeer>(c.behaviour, std::chrono::milliseconds(200));
            run.url = run.peer->Url(c.scheme);
            run.why = c.why;
            run.form = form;
            run.file = "bounded" + std::to_string(runs.size()) + ".bin";
            KelvoHTTPBounds bounds = LongBounds();
            c.tighten(bounds);
            run.result = std::async(std::launch::async, [bounds, url = run.url, form, file = run.file] {
                const auto start = std::chrono::steady_clock::now();
                Outcome out;
                if (form == Form::File)
                    KelvoHTTP::GetFile(url, "/hostile?key=secret", file, [&](bool ok) { out.downloaded = ok; }, nullptr,
                                       true, &bounds);
                else
                {
                    KelvoHTTPCallbacks callbacks;
                    callbacks.bounds = &bounds;
                    callbacks.on_raw = [&](const void*, size_t size, int status) {
                        out.reported = true;
                        out.status = status;
                        out.body_bytes = size;
                    };
                    KelvoHTTP::DoRequest(callbacks, url, "/hostile?key=secret", "GET", "", "", kNoHeaders, false);
                }
                return std::make_pair(std::optional<Outcome>(out), std::chrono::steady_clock::now() - start);
            });
            runs.push_back(std::move(run));
        }
    for (Run& run : runs)
    {
        SCOPED_TRACE(run.name);
        if (run.result.wait_for(Scaled(std::chrono::seconds(15))) != std::future_status::ready)
        {
            ADD_FAILURE() << "it did not end within its wait";
            run.peer.reset();
            run.result.wait();
            continue;
        }
        const auto [outcome, took] = run.result.get();
        EXPECT_LT(took, Scaled(std::chrono::seconds(8)));
        EXPECT_FALSE(outcome->downloaded);
        EXPECT_FALSE(std::filesystem::exists(run.file));
        EXPECT_FALSE(std::filesystem::exists(run.file + ".download"));
        if (run.form == Form::Get)
        {
            EXPECT_TRUE(outcome->reported);
            EXPECT_EQ(outcome->status, 0);
        }
        EXPECT_TRUE(log.HasContaining(KelvoLog::Error, run.url + "/hostile'. " + run.why)) << log.Dump();
    }
}

// The pace floor counts bytes sent as well as bytes received: an upload to a peer that reads it
// slowly but steadily, with nothing to answer yet, is no silence and arrives whole.
TEST(HTTPClientTest, ASlowlyReadUploadThatMovesSucceeds)
{
    RawPeer peer(RawPeer::Behaviour::SlowReader);
    KelvoHTTPBounds bounds = LongBounds();
    bounds.stall = std::chrono::seconds(1);
    const std::string upload(8 << 20, 'u');
    int status = -1;
    std::string body;
    KelvoHTTPCallbacks callbacks;
    callbacks.bounds = &bounds;
    callbacks.on_raw = [&](const void* data, size_t size, int s) {
        status = s;
        body.assign(data ? static_cast<const char*>(data) : "", size);
    };
    LogCapture log;
    KelvoHTTP::DoRequest(callbacks, peer.Url(), "/upload", "POST", upload, "application/octet-stream", kNoHeaders,
                         false);
    EXPECT_EQ(status, 200) << log.Dump();
    EXPECT_EQ(body, "got " + std::to_string(upload.size()));
}

// A stop ends a request at once in whatever phase it is (the TLS handshake, the head, the body, an
// upload), whether it comes from the bounds' abandon or from another thread's cancel; nothing is
// reported then and a download leaves no file.
TEST(HTTPClientTest, AStopEndsEveryPhaseAtOnce)
{
    TempWorkDir dir;
    using B = RawPeer::Behaviour;
    const struct
    {
        const char* phase;
        B behaviour;
        const char* scheme;
        const char* method;
    } phases[] = {
        {"handshake", B::Silent, "https", "GET"},
        {"head", B::Silent, "http", "GET"},
        {"body", B::PaceDrop, "http", "GET"},
        {"upload", B::SlowReader, "http", "POST"},
    };
    for (const auto& p : phases)
        for (const bool by_cancel : {false, true})
        {
            SCOPED_TRACE(std::string(p.phase) + (by_cancel ? " (cancel)" : " (abandon)"));
            RawPeer peer(p.behaviour);
            // More than the sockets' buffers take, so an upload is still under way at the stop.
            const std::string upload(16 << 20, 'u');
            KelvoHTTPBounds bounds = LongBounds();
            bounds.max_bytes = 200 << 20;
            const auto start = std::chrono::steady_clock::now();
            const auto stop_at = start + std::chrono::milliseconds(300);
            if (!by_cancel)
                bounds.abandon = [stop_at] { return std::chrono::steady_clock::now() > stop_at; };
            KelvoHTTPCallbacks callbacks;
            callbacks.bounds = &bounds;
            callbacks.cancel = std::make_shared<KelvoHTTPCancel>();
            bool reported = false;
            callbacks.on_raw = [&](const void*, size_t, int) { reported = true; };
            std::thread stopper;
            if (by_cancel)
                stopper = std::thread([cancel = callbacks.cancel, stop_at] {
                    std::this_thread::sleep_until(stop_at);
                    cancel->Cancel();
                });
            LogCapture log;
            KelvoHTTP::DoRequest(callbacks, peer.Url(p.scheme), "/stop", p.method, upload,
                                 "application/octet-stream", kNoHeaders, false);
            const auto took = std::chrono::steady_clock::now() - start;
            if (stopper.joinable())
                stopper.join();
            EXPECT_LT(took, Scaled(std::chrono::seconds(2))) << "the stop did not reach it";
            EXPECT_FALSE(reported);
            // An abandoned request is an Error line naming it; the caller's own cancel stays quiet.
            EXPECT_EQ(log.Has(KelvoLog::Error, "HTTP Request abandoned: '" + peer.Url(p.scheme) + "/stop'."),
                      !by_cancel)
                << log.Dump();
        }
}

// Redirects are followed as a browser follows them and keep secrets: Authorization and Cookie, and
// the user the uri names, go only to the origin (scheme, host and port) the caller named; a 303 asks again with a GET while
// 307 and 308 keep the method and body; a fragment in a Location is never sent; more than ten hops
// fail with a line saying so.
TEST(HTTPClientTest, RedirectsKeepCredentialsToTheirOrigin)
{
    httplib::Server other_server;
    other_server.Get("/secrets", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("other|" + req.get_header_value("Authorization") + "|" + req.get_header_value("Cookie"),
                        "text/plain");
    });
    TestServer other("other", &other_server);

    httplib::Server origin_server;
    std::atomic<int> loops{0};
    origin_server.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("u"), 302);
    });
    origin_server.Get("/secrets", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("origin|" + req.get_header_value("Authorization") + "|" + req.get_header_value("Cookie"),
                        "text/plain");
    });
    origin_server.Get("/fragment", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/target#part", 302);
    });
    origin_server.Get("/target", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("target " + req.target, "text/plain");
    });
    origin_server.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        ++loops;
        res.set_redirect("/loop", 302);
    });
    for (const auto& [route, code] : {std::pair{"/see-other", 303}, std::pair{"/temporary", 307},
                                      std::pair{"/permanent", 308}})
    {
        const int status = code;
        auto send_on = [status](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", status); };
        origin_server.Put(route, send_on);
        origin_server.Post(route, send_on);
    }
    TestServer origin("origin", &origin_server);
    const std::string same = origin.url();
    const std::string other_host = "http://localhost:" + std::to_string(origin.port);

    const KelvoHTTPHeaders secrets = {{"Authorization", "Bearer s3"}, {"Cookie", "c=1"}};
    // user:pw, as Basic credentials.
    const std::string with_user = "http://user:pw@127.0.0.1:" + std::to_string(origin.port);
    const std::string basic = "Basic dXNlcjpwdw==";
    const struct
    {
        const char* name;
        std::string uri;
        const KelvoHTTPHeaders& headers;
        std::string endpoint;
        std::string body;
    } hops[] = {
        {"the same origin", same, secrets, "/to?u=" + same + "/secrets", "origin|Bearer s3|c=1"},
        {"another port", same, secrets, "/to?u=" + other.url() + "/secrets", "other||"},
        {"another host", same, secrets, "/to?u=" + other_host + "/secrets", "origin||"},
        {"the uri's user, the same origin", with_user, kNoHeaders, "/to?u=" + same + "/secrets", "origin|" + basic + "|"},
        {"the uri's user, a relative hop", with_user, kNoHeaders, "/to?u=/secrets", "origin|" + basic + "|"},
        {"the uri's user, another port", with_user, kNoHeaders, "/to?u=" + other.url() + "/secrets", "other||"},
        {"the uri's user, another host", with_user, kNoHeaders, "/to?u=" + other_host + "/secrets", "origin||"},
    };
    LogCapture log;
    for (const auto& h : hops)
    {
        SCOPED_TRACE(h.name);
        EXPECT_EQ(KelvoHTTP::Run(h.uri, h.endpoint, "GET", "", "", h.headers, false),
                  (std::pair<int, std::string>{200, h.body}));
    }

    const std::string ua = "cpp-httplib/0.9";
    const struct
    {
        const char* method;
        const char* route;
        std::string answer;
    } methods[] = {
        {"PUT", "/see-other", "GET||||" + ua + "|/echo"},
        {"POST", "/see-other", "GET||||" + ua + "|/echo"},
        {"PUT", "/temporary", "PUT|data||text/plain|" + ua + "|/echo"},
        {"POST", "/permanent", "POST|data||text/plain|" + ua + "|/echo"},
    };
    for (const auto& m : methods)
    {
        SCOPED_TRACE(std::string(m.method) + " " + m.route);
        EXPECT_EQ(KelvoHTTP::Run(same, m.route, m.method, "data", "text/plain", kNoHeaders, false),
                  (std::pair<int, std::string>{200, m.answer}));
    }

    EXPECT_EQ(KelvoHTTP::Run(same, "/fragment", "GET", "", "", kNoHeaders, false),
              (std::pair<int, std::string>{200, "target /target"}));

    EXPECT_EQ(KelvoHTTP::Run(same, "/loop", "GET", "", "", kNoHeaders, false), (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(loops, 11);
    EXPECT_TRUE(log.Has(KelvoLog::Error,
                        "Failed to run HTTP Request: '" + same + "/loop'. It was redirected more than 10 times."))
        << log.Dump();
}

// A request that starts on https never goes on over plain http, whatever a redirect says: the
// request and the download fail with a line saying so, and the plain server is never asked.
TEST(HTTPClientTest, HttpsIsNeverRedirectedToHttp)
{
    TempWorkDir dir;
    if (!MakeTestCertificates())
        GTEST_SKIP() << "openssl is not installed";
    TestServer plain("plain");
    httplib::SSLServer tls("server.pem", "server.key");
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url() + "/file?k=1"); });
    TestServer secure("tls", &tls);
    const std::string url = "https://localhost:" + std::to_string(secure.port);
    KelvoHTTP::SetTrustedCAFile((dir.path() / "ca.pem").string());
    LogCapture log;
    EXPECT_EQ(KelvoHTTP::Run(url, "/down", "GET", "", "", kNoHeaders, false), (std::pair<int, std::string>{0, ""}));
    bool downloaded = true;
    KelvoHTTP::GetFile(url, "/down", "got.bin", [&](bool ok) { downloaded = ok; }, nullptr, true);
    KelvoHTTP::SetTrustedCAFile("");
    EXPECT_FALSE(downloaded);
    EXPECT_FALSE(std::filesystem::exists("got.bin"));
    const std::string why = "/down'. A redirect from https to http was refused: '" + plain.url() + "/file'.";
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP Request: '" + url + why)) << log.Dump();
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP File Request: '" + url + why)) << log.Dump();
    EXPECT_EQ(plain.requests, 0);
}

// The uri names the host; the endpoint is only the path and query sent there: an endpoint that
// looks like an authority stays a path on the uri's host (with the caller's credentials), bytes a
// request line cannot carry go percent-encoded as they always did, and a header with an empty
// value is sent, for a request and a download alike.
TEST(HTTPClientTest, TheEndpointIsOnlyThePathAndQuery)
{
    TempWorkDir dir;
    RawPeer a(RawPeer::Behaviour::EchoHead);
    RawPeer b(RawPeer::Behaviour::EchoHead);
    const std::string b_port = std::to_string(b.Port());
    const struct
    {
        const char* name;
        std::string uri;
        std::string endpoint;
        std::string target;
    } cases[] = {
        {"an authority in the endpoint", a.Url(), "@127.0.0.1:" + b_port + "/echo", "/@127.0.0.1:" + b_port + "/echo"},
        {"a user and host in the endpoint", a.Url(), "u:p@127.0.0.1:" + b_port + "/x",
         "/u:p@127.0.0.1:" + b_port + "/x"},
        {"spaces in the path and query", a.Url(), "/echo/a b?q=x y", "/echo/a%20b?q=x%20y"},
        {"no leading slash", a.Url(), "echo?x=1", "/echo?x=1"},
        {"only a query", a.Url(), "?x=1", "/?x=1"},
        {"bytes the client always encoded", a.Url(), "/p+q,r;s'?v=1+2", "/p%2Bq%2Cr%3Bs%27?v=1%2B2"},
        {"a byte past ASCII and escapes as given", a.Url(), "/caf\xc3\xa9/%2F?k=%2B%2f", "/caf%C3%A9/%2F?k=%2B%2f"},
        {"a fragment", a.Url(), "/x#frag", "/x"},
        {"a uri without a scheme", "127.0.0.1:" + std::to_string(a.Port()), "/x", "/x"},
        {"a uri that carries a path", a.Url() + "/api", "/x", "/api/x"},
    };
    const KelvoHTTPHeaders headers = {{"Authorization", "Bearer s3"}, {"X-Empty", ""}};
    LogCapture log;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto [status, head] = KelvoHTTP::Run(c.uri, c.endpoint, "GET", "", "", headers, false);
        EXPECT_EQ(status, 200) << log.Dump();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + c.target + " HTTP/1.1");
        EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(a.Port()) + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nAuthorization: Bearer s3\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos) << head;
        bool downloaded = false;
        KelvoHTTP::GetFile(c.uri, c.endpoint, "got.txt", [&](bool ok) { downloaded = ok; }, nullptr, true);
        EXPECT_TRUE(downloaded);
        const std::string file = ReadFile("got.txt");
        EXPECT_EQ(file.substr(0, file.find("\r\n")), "GET " + c.target + " HTTP/1.1");
    }
    EXPECT_EQ(b.Connections(), 0);
}

// The uri keeps what it names: its user goes as that origin's Basic credentials, its query before
// the endpoint's (joined by '&'), escapes in both as they were written, and an endpoint that names
// another authority stays a path on the uri's host, for a request and a download alike.
TEST(HTTPClientTest, TheUriKeepsWhatItNames)
{
    TempWorkDir dir;
    RawPeer a(RawPeer::Behaviour::EchoHead);
    RawPeer b(RawPeer::Behaviour::EchoHead);
    const std::string a_port = std::to_string(a.Port());
    const std::string b_port = std::to_string(b.Port());
    const std::string user_uri = "http://user:pw@127.0.0.1:" + a_port;
    const struct
    {
        const char* name;
        std::string uri;
        std::string endpoint;
        std::string target;
        std::string authorization; // empty: none sent
    } cases[] = {
        {"a user in the uri", user_uri, "/x", "/x", "Basic dXNlcjpwdw=="},
        {"escapes in the uri's user", "http://us%40r:p%3Aw@127.0.0.1:" + a_port, "/x", "/x", "Basic dXNAcjpwOnc="},
        {"a user, and an endpoint that names an authority", user_uri, "@127.0.0.1:" + b_port + "/evil",
         "/@127.0.0.1:" + b_port + "/evil", "Basic dXNlcjpwdw=="},
        {"queries in the uri and the endpoint", a.Url() + "/api?key=K", "/echo?x=1", "/api/echo?key=K&x=1", ""},
        {"a query in the uri alone", a.Url() + "/api?key=K", "/echo", "/api/echo?key=K", ""},
        {"escapes in both queries", a.Url() + "/api?key=%2Bk", "/e?x=%2f+", "/api/e?key=%2Bk&x=%2f%2B", ""},
        {"a fragment in the uri", a.Url() + "/api?key=K#part", "/e", "/api/e?key=K", ""},
    };
    LogCapture log;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto [status, head] = KelvoHTTP::Run(c.uri, c.endpoint, "GET", "", "", kNoHeaders, false);
        bool downloaded = false;
        KelvoHTTP::GetFile(c.uri, c.endpoint, "got.txt", [&](bool ok) { downloaded = ok; }, nullptr, true);
        EXPECT_EQ(status, 200) << log.Dump();
        EXPECT_TRUE(downloaded) << log.Dump();
        for (const std::string& sent : {head, ReadFile("got.txt")})
        {
            EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "GET " + c.target + " HTTP/1.1");
            EXPECT_NE(sent.find("\r\nHost: 127.0.0.1:" + a_port + "\r\n"), std::string::npos) << sent;
            const std::string authorization = c.authorization.empty() ? "" : "Authorization: " + c.authorization + "\r\n";
            const size_t at = sent.find("\r\nAuthorization:");
            EXPECT_EQ(at == std::string::npos ? "" : sent.substr(at + 2, authorization.size()), authorization) << sent;
        }
    }
    EXPECT_EQ(b.Connections(), 0);
}

// An IPv6 uri keeps its zone: a link-local address on the loopback of a namespace of our own is
// reached through it, with the uri's user, for a request and a download alike.
TEST(HTTPClientTest, AZoneInTheUriReachesItsPeer)
{
    TempWorkDir dir;
    if (std::system("command -v ip > /dev/null") != 0)
        GTEST_SKIP() << "the ip tool is not installed";
    const std::string file = (dir.path() / "got.txt").string();
    const NamespaceRun run = RunInOwnNamespaces({}, [&]() -> std::string {
        if (std::system("ip -6 addr add fe80::5/64 dev lo nodad") != 0)
            return "fe80::5 could not be given to the loopback";
        httplib::Server server;
        server.set_tcp_nodelay(true);
        server.Get("/who", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.target + "|" + req.get_header_value("Authorization"), "text/plain");
        });
        const int port = server.bind_to_any_port("::");
        if (port <= 0)
            return "no IPv6 port";
        std::thread serving([&] { server.listen_after_bind(); });
        for (int i = 0; i < 1000 && !server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string p = std::to_string(port);
        const struct
        {
            const char* name;
            std::string uri;
            std::string answer;
        } cases[] = {
            {"a link-local address and its zone", "http://[fe80::5%25lo]:" + p, "/who?x=1|"},
            {"the same with a user", "http://user:pw@[fe80::5%25lo]:" + p, "/who?x=1|Basic dXNlcjpwdw=="},
            {"the loopback with a zone", "http://[::1%25lo]:" + p, "/who?x=1|"},
        };
        std::string failures;
        LogCapture log;
        for (const auto& c : cases)
        {
            const auto [status, body] = KelvoHTTP::Run(c.uri, "/who?x=1", "GET", "", "", kNoHeaders, false);
            if (status != 200 || body != c.answer)
                failures += std::string(c.name) + ": " + std::to_string(status) + " '" + body + "'. ";
            bool downloaded = false;
            KelvoHTTP::GetFile(c.uri, "/who?x=1", file, [&](bool ok) { downloaded = ok; }, nullptr, true);
            if (!downloaded || ReadFile(file) != c.answer)
                failures += std::string(c.name) + " (file): '" + (downloaded ? ReadFile(file) : "") + "'. ";
        }
        server.stop();
        serving.join();
        return failures.empty() ? failures : failures + log.Dump();
    });
    if (run.skipped)
        GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.failure, "");
}

namespace
{
// Runs a GET (its answer's body, or nothing when it failed) or a download of url + endpoint under
// bounds on a thread of its own; the result says how long it took.
struct Ran
{
    bool ok = false;
    std::string body;
    std::chrono::steady_clock::duration took{};
};

std::future<Ran> Start(Form form, const std::string& url, const std::string& endpoint, const KelvoHTTPBounds& bounds,
                       const std::string& file)
{
    return std::async(std::launch::async, [=] {
        Ran ran;
        const auto start = std::chrono::steady_clock::now();
        if (form == Form::File)
        {
            KelvoHTTP::GetFile(url, endpoint, file, [&](bool ok) { ran.ok = ok; }, nullptr, true, &bounds);
            if (ran.ok)
                ran.body = ReadFile(file);
        }
        else
        {
            KelvoHTTPCallbacks callbacks;
            callbacks.bounds = &bounds;
            callbacks.on_raw = [&](const void* data, size_t size, int status) {
                ran.ok = status == 200;
                ran.body.assign(data ? static_cast<const char*>(data) : "", data ? size : 0);
            };
            KelvoHTTP::DoRequest(callbacks, url, endpoint, "GET", "", "", kNoHeaders, true);
        }
        ran.took = std::chrono::steady_clock::now() - start;
        return ran;
    });
}

// data in gzip's stored form, a little longer than data itself.
std::string GzipStored(const std::string& data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_NO_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}
} // namespace

// The pace floor is a window: a peer that sends a burst now and then, a quarter of the floor on
// average, ends when a whole window passed below it (about 30 s), never lasting to the byte bound.
TEST(HTTPClientTest, APulsingPeerEndsWhenAWindowPassedBelowTheFloor)
{
    TempWorkDir dir;
    auto peer = std::make_unique<RawPeer>(RawPeer::Behaviour::Pulse, std::chrono::seconds(25));
    const std::string url = peer->Url();
    KelvoHTTPBounds bounds = LongBounds();
    bounds.stall = std::chrono::seconds(30);
    LogCapture log;
    std::future<Ran> runs[] = {Start(Form::Get, url, "/pulse", bounds, ""),
                               Start(Form::File, url, "/pulse", bounds, "pulse.bin")};
    for (std::future<Ran>& run : runs)
    {
        if (run.wait_for(Scaled(std::chrono::seconds(60))) != std::future_status::ready)
        {
            ADD_FAILURE() << "it did not end within its wait";
            peer.reset(); // ends it
        }
        const Ran ran = run.get();
        EXPECT_FALSE(ran.ok);
        EXPECT_GT(ran.took, std::chrono::seconds(29));
        EXPECT_LT(ran.took, bounds.stall + Scaled(std::chrono::seconds(20)));
    }
    EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP Request: '" + url +
                                             "/pulse'. It arrived too slowly: less than 1024 bytes a second over "
                                             "the last 30 seconds."))
        << log.Dump();
    EXPECT_TRUE(log.HasContaining(KelvoLog::Error, "Failed to run HTTP File Request: '" + url +
                                                       "/pulse'. It arrived too slowly"));
}

// The pace window belongs to the request, not to a hop: a chain of redirects, each sent just inside
// the window, ends when a whole window passed below the floor (about one window), where a window
// a hop would end only after the last hop; a chain whose hops answer promptly still arrives, for a
// request and a download alike.
TEST(HTTPClientTest, ARedirectChainEndsWithinOneWindow)
{
    TempWorkDir dir;
    const std::chrono::milliseconds window = Scaled(std::chrono::seconds(2));
    constexpr int kHops = 4;
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    httplib::Server chain_server;
    // /<silence in ms>/<hop>: after that silence, a redirect to the next hop; the last hop answers.
    chain_server.Get(R"(/(\d+)/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int silence_ms = std::stoi(req.matches[1]);
        const int hop = std::stoi(req.matches[2]);
        {
            std::unique_lock lock(mutex);
            released_cv.wait_for(lock, std::chrono::milliseconds(silence_ms), [&] { return released; });
        }
        if (hop < kHops)
            res.set_redirect("/" + std::to_string(silence_ms) + "/" + std::to_string(hop + 1), 302);
        else
            res.set_content("arrived", "text/plain");
    });
    TestServer chain("chain", &chain_server);
    KelvoHTTPBounds bounds = LongBounds();
    bounds.stall = window;
    bounds.min_bytes_per_second = 1024;
    const std::string silent_path = "/" + std::to_string(window.count() * 8 / 10);
    const struct
    {
        const char* name;
        std::string path;
        bool arrives;
    } cases[] = {
        {"hops that answer promptly", "/0", true},
        {"each hop silent for most of a window", silent_path, false},
    };
    LogCapture log;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::future<Ran> runs[] = {Start(Form::Get, chain.url(), c.path + "/1", bounds, ""),
                                   Start(Form::File, chain.url(), c.path + "/1", bounds, "chain.bin")};
        for (std::future<Ran>& run : runs)
        {
            // Hops that each started a window of their own would end only after the last.
            if (run.wait_for(window * (kHops + 2)) != std::future_status::ready)
            {
                ADD_FAILURE() << "it did not end";
                {
                    std::lock_guard lock(mutex);
                    released = true;
                }
                released_cv.notify_all();
            }
            const Ran ran = run.get();
            EXPECT_EQ(ran.ok, c.arrives) << log.Dump();
            if (c.arrives)
            {
                EXPECT_EQ(ran.body, "arrived");
                continue;
            }
            EXPECT_GE(ran.took, window);
            EXPECT_LT(ran.took, window * 2) << "the window started again at a hop";
        }
        if (c.arrives)
            continue;
        for (const char* line : {"Failed to run HTTP Request: '", "Failed to run HTTP File Request: '"})
            EXPECT_TRUE(log.HasContaining(KelvoLog::Error, line + chain.url() + c.path +
                                                               "/1'. It arrived too slowly: less than 1024 bytes a "
                                                               "second over the last "))
                << log.Dump();
    }
}

// A failure names what happened: a request too large to send is the request's own fault (never the
// answer's head, nor a missing host), and an upload the peer takes too slowly is named so (nothing
// was to arrive yet), for a request and a download where both exist.
TEST(HTTPClientTest, FailureReasonsNameWhatHappened)
{
    TempWorkDir dir;
    RawPeer echo(RawPeer::Behaviour::EchoHead);
    RawPeer slow_reader(RawPeer::Behaviour::SlowReader);
    const std::string too_large = "The request is too large to send (its request line and header lines over 1 MB).";
    const std::string long_path = "/" + std::string(1100 * 1000, 'a');
    const std::string logged_long_path = "/" + std::string(1023, 'a') + "...";
    // The peer takes the upload at about 2.6 MB a second, far below this floor.
    KelvoHTTPBounds slow_upload = LongBounds();
    slow_upload.stall = std::chrono::seconds(1);
    slow_upload.min_bytes_per_second = 64 << 20;
    const struct
    {
        const char* name;
        std::string url;
        std::string endpoint;
        KelvoHTTPHeaders headers;
        const char* method;
        KelvoHTTPBounds bounds;
        bool download; // also as a download
        std::string line; // what the Error line says after "'<url>"
    } cases[] = {
        {"an endpoint longer than a request can carry", echo.Url(), long_path, {}, "GET", LongBounds(), true,
         logged_long_path + "'. " + too_large},
        {"an endpoint longer than an address can hold", echo.Url(), "/" + std::string(9 << 20, 'a') + "?k=1", {}, "GET",
         LongBounds(), true, logged_long_path + "'. " + too_large},
        {"a header line longer than a request can carry", echo.Url(), "/x",
         {{"X-Big", std::string(1100 * 1000, 'b')}}, "GET", LongBounds(), false, "/x'. " + too_large},
        {"an upload taken too slowly", slow_reader.Url(), "/upload", {}, "POST", slow_upload, false,
         "/upload'. Its body was taken too slowly: less than 67108864 bytes a second over the last 1 seconds."},
    };
    const std::string upload(8 << 20, 'u');
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int status = -1;
        KelvoHTTPCallbacks callbacks;
        callbacks.bounds = &c.bounds;
        callbacks.on_raw = [&](const void*, size_t, int s) { status = s; };
        const auto start = std::chrono::steady_clock::now();
        KelvoHTTP::DoRequest(callbacks, c.url, c.endpoint, c.method, upload, "application/octet-stream", c.headers,
                             false);
        EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(std::chrono::seconds(5)));
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP Request: '" + c.url + c.line)) << log.Dump();
        if (!c.download)
            continue;
        bool downloaded = true;
        KelvoHTTP::GetFile(c.url, c.endpoint, "got.bin", [&](bool ok) { downloaded = ok; }, nullptr, true, &c.bounds);
        EXPECT_FALSE(downloaded);
        EXPECT_TRUE(log.Has(KelvoLog::Error, "Failed to run HTTP File Request: '" + c.url + c.line)) << log.Dump();
    }
}

// A body within its bound is taken whatever its framing and encoding: sent a byte a chunk, or
// compressed so that its encoded length passes the bound while its decoded body does not.
TEST(HTTPClientTest, ABodyWithinItsBoundIsTakenWhateverItsFraming)
{
    TempWorkDir dir;
    const uint64_t bound = LongBounds().max_bytes;
    const std::string body = PatternBytes(bound - 16, 3);
    std::string tiny_chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const char byte : body)
        (tiny_chunks += "001\r\n") += std::string(1, byte) + "\r\n";
    tiny_chunks += "0\r\n\r\n";
    const std::string packed = GzipStored(body);
    ASSERT_GT(packed.size(), bound);
    const std::string gzip = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(packed.size()) + "\r\n\r\n" + packed;
    const struct
    {
        const char* name;
        std::string answer;
    } cases[] = {{"a byte a chunk", tiny_chunks}, {"gzip longer than the bound", gzip}};
    LogCapture log;
    for (const auto& c : cases)
        for (const Form form : {Form::Get, Form::File})
        {
            SCOPED_TRACE(std::string(c.name) + (form == Form::File ? " (file)" : " (request)"));
            RawPeer peer(c.answer);
            const Ran ran = Start(form, peer.Url(), "/body", LongBounds(), "body.bin").get();
            EXPECT_TRUE(ran.ok) << log.Dump();
            EXPECT_TRUE(ran.body == body);
        }
}

// Proxy variables in the environment carry no request: every one goes straight to its host, plain
// or TLS, a request or a download, loopback included.
TEST(HTTPClientTest, ProxyVariablesInTheEnvironmentAreNotUsed)
{
    TempWorkDir dir;
    if (!MakeTestCertificates())
        GTEST_SKIP() << "openssl is not installed";
    RawPeer proxy(RawPeer::Behaviour::Silent);
    TestServer plain("plain");
    httplib::SSLServer tls("server.pem", "server.key");
    ASSERT_TRUE(tls.is_valid());
    TestServer secure("tls", &tls);
    const char* const variables[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"};
    for (const char* variable : variables)
        setenv(variable, proxy.Url().c_str(), 1);
    KelvoHTTP::SetTrustedCAFile((dir.path() / "ca.pem").string());
    KelvoHTTPBounds bounds = LongBounds();
    bounds.connect = Scaled(std::chrono::seconds(5));
    bounds.stall = Scaled(std::chrono::seconds(5));
    LogCapture log;
    const struct
    {
        const char* name;
        std::string url;
        Form form;
    } cases[] = {
        {"http", plain.url(), Form::Get},
        {"http (file)", plain.url(), Form::File},
        {"https", "https://localhost:" + std::to_string(secure.port), Form::Get},
        {"https (file)", "https://localhost:" + std::to_string(secure.port), Form::File},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Ran ran = Start(c.form, c.url, "/ok", bounds, "ok.txt").get();
        EXPECT_TRUE(ran.ok) << log.Dump();
        EXPECT_EQ(ran.body, "fine");
    }
    KelvoHTTP::SetTrustedCAFile("");
    for (const char* variable : variables)
        unsetenv(variable);
    EXPECT_EQ(proxy.Connections(), 0);
}

// A configured CA file is the only store: an authority in the system's certificate folder is not
// trusted then (a folder of our own is laid over the system's, in a namespace of its own).
TEST(HTTPClientTest, AConfiguredCAFileIsTheOnlyStore)
{
    TempWorkDir dir;
    if (!MakeTestCertificates())
        GTEST_SKIP() << "openssl is not installed";
    // ca.pem signed the server's certificate and goes in the folder; own.pem is another authority.
    const int made = std::system(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout own.key -out own.pem -days 1 -subj '/CN=Kelvo Own CA' "
        "2>/dev/null && mkdir -p certs && cp ca.pem certs/ && "
        "cp /etc/ssl/certs/ca-certificates.crt certs/ 2>/dev/null; openssl rehash certs 2>/dev/null");
    ASSERT_EQ(made, 0);
    const std::string folder = (dir.path() / "certs").string();
    const std::string own = (dir.path() / "own.pem").string();
    const std::string server_pem = (dir.path() / "server.pem").string();
    const std::string server_key = (dir.path() / "server.key").string();
    const NamespaceRun run = RunInOwnNamespaces({{folder, "/etc/ssl/certs"}}, [&]() -> std::string {
        httplib::SSLServer tls(server_pem.c_str(), server_key.c_str());
        if (!tls.is_valid())
            return "the TLS server could not be made";
        TestServer secure("tls", &tls);
        const std::string url = "https://localhost:" + std::to_string(secure.port);
        LogCapture log;
        KelvoHTTP::SetTrustedCAFile("");
        if (KelvoHTTP::Run(url, "/ok", "GET", "", "", kNoHeaders, false).first != 200)
            return "without a CA file, the folder's authority should be trusted: " + log.Dump();
        KelvoHTTP::SetTrustedCAFile(own);
        const int status = KelvoHTTP::Run(url, "/ok", "GET", "", "", kNoHeaders, false).first;
        KelvoHTTP::SetTrustedCAFile("");
        if (status != 0 || !log.HasContaining(KelvoLog::Error, "The server's TLS certificate was not accepted"))
            return "with a CA file, the folder's authority was trusted (status " + std::to_string(status) + ")";
        return {};
    });
    if (run.skipped)
        GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.failure, "");
}

// A name lookup is bounded like the rest of the connection: with a name server that never answers
// (its time-out 20 s), the connect bound ends the request after 3 s and a stop or a cancel at
// once, without waiting for the lookup.
TEST(HTTPClientTest, ANameLookupEndsAtTheConnectBoundAndAtAStop)
{
    TempWorkDir dir;
    const std::string resolv = (dir.path() / "resolv.conf").string();
    WriteSilentResolverConf(resolv);
    const NamespaceRun run = RunInOwnNamespaces({{resolv, "/etc/resolv.conf"}}, []() -> std::string {
        const SilentNameServer silent;
        if (!silent.Listening())
            return "the silent name server could not take port 53";
        const struct
        {
            const char* name;
            int stop_after_ms; // 0: no stop
            bool by_cancel;
            std::chrono::milliseconds within;
        } cases[] = {
            {"the connect bound", 0, false, Scaled(std::chrono::seconds(10))},
            {"an abandon", 300, false, Scaled(std::chrono::seconds(2))},
            {"a cancel", 300, true, Scaled(std::chrono::seconds(2))},
        };
        std::string failures;
        for (const auto& c : cases)
        {
            KelvoHTTPBounds bounds;
            bounds.connect = std::chrono::seconds(3);
            const auto start = std::chrono::steady_clock::now();
            const auto stop_at = start + std::chrono::milliseconds(c.stop_after_ms);
            if (c.stop_after_ms > 0 && !c.by_cancel)
                bounds.abandon = [stop_at] { return std::chrono::steady_clock::now() > stop_at; };
            KelvoHTTPCallbacks callbacks;
            callbacks.bounds = &bounds;
            callbacks.cancel = std::make_shared<KelvoHTTPCancel>();
            callbacks.on_raw = [](const void*, size_t, int) {};
            std::thread stopper;
            if (c.by_cancel)
                stopper = std::thread([cancel = callbacks.cancel, stop_at] {
                    std::this_thread::sleep_until(stop_at);
                    cancel->Cancel();
                });
            LogCapture log;
            KelvoHTTP::DoRequest(callbacks, "http://silent.example:8080", "/x", "GET", "", "", kNoHeaders, false);
            const auto took = std::chrono::steady_clock::now() - start;
            if (stopper.joinable())
                stopper.join();
            if (took > c.within)
                failures += std::string(c.name) + ": took " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                            " ms. ";
            if (c.stop_after_ms == 0 &&
                !log.Has(KelvoLog::Error, "Failed to run HTTP Request: 'http://silent.example:8080/x'. The "
                                          "connection was not made within 3.0 seconds."))
                failures += std::string(c.name) + ": " + log.Dump();
        }
        return failures;
    });
    if (run.skipped)
        GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.failure, "");
}

// Shared downloads run side by side, each on a transfer of its own, and a release waits for the
// ones under way: both arrive whole, and neither is cut by the release.
TEST(HTTPClientTest, SharedDownloadsRunSideBySideAndAReleaseWaitsForThem)
{
    TempWorkDir dir;
    httplib::Server slow_server;
    const std::string content = PatternBytes(1 << 20, 5);
    slow_server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     return sink.write(content.data() + offset, std::min<size_t>(length, 64 * 1024));
                                 });
    });
    TestServer server("slow", &slow_server);
    LogCapture log;
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        std::promise<bool> first;
        std::promise<bool> second;
        KelvoHTTP::GetFileAsync(server.url(), "/slow", "one.bin", [&](bool ok) { first.set_value(ok); }, nullptr, false);
        KelvoHTTP::GetFileAsync(server.url(), "/slow", "two.bin", [&](bool ok) { second.set_value(ok); }, nullptr,
                                false);
        // The release comes while the first is under way, and returns once it is whole on disk.
        const auto wait_until = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
        while (std::chrono::steady_clock::now() < wait_until && !std::filesystem::exists("one.bin.download"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KelvoHTTP::ReleaseSharedClient();
        EXPECT_TRUE(std::filesystem::exists("one.bin"));
        EXPECT_TRUE(first.get_future().get()) << log.Dump();
        EXPECT_TRUE(second.get_future().get()) << log.Dump();
        EXPECT_TRUE(ReadFile("one.bin") == content);
        EXPECT_TRUE(ReadFile("two.bin") == content);
        std::filesystem::remove("one.bin");
        std::filesystem::remove("two.bin");
    }
}
