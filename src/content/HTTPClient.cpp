// Outgoing HTTP and HTTPS requests through cpp-httplib, with certificate verification, refused
// control characters in headers and endpoints, time-outs and query-free log lines.
#include "content/HTTPClient.h"

#include "foundation/Log.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>

using json = nlohmann::json;

namespace
{
std::mutex g_SettingsMutex;
std::string g_TrustedCAFile;
int g_ConnectTimeout = 3;
int g_ReadTimeout = 600;

std::unique_ptr<httplib::Client> g_SharedDownloadClient;
std::atomic<bool> g_DownloadBusy{false};

bool HasControlBreak(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A client for uri with the options every client shares; throws for a scheme other than http(s).
std::unique_ptr<httplib::Client> NewClient(const std::string& uri)
{
    auto client = std::make_unique<httplib::Client>(uri);
    std::string ca_file;
    int connect_timeout = 3;
    int read_timeout = 600;
    {
        std::lock_guard lock(g_SettingsMutex);
        ca_file = g_TrustedCAFile;
        connect_timeout = g_ConnectTimeout;
        read_timeout = g_ReadTimeout;
    }
    client->set_connection_timeout(connect_timeout, 0);
    client->set_read_timeout(read_timeout, 0);
    client->set_follow_location(true);
    // Small requests would otherwise wait for the peer's delayed acknowledgement (~40 ms each).
    client->set_tcp_nodelay(true);
    // Certificates are checked against the system's authorities unless a file is configured.
    client->enable_server_certificate_verification(true);
    if (!ca_file.empty())
        client->set_ca_cert_path(ca_file.c_str());
    return client;
}

// Watches one bounded request from a thread of its own and ends it (through its cancel) once it
// breaks its bounds or is abandoned. The request's thread reports each byte count it reaches.
class RequestWatchdog
{
public:
    enum class Verdict : uint8_t
    {
        None,
        Stalled,
        TooSlow,
        Abandoned,
    };

    RequestWatchdog(const KelvoHTTPBounds& bounds, std::shared_ptr<KelvoHTTPCancel> cancel)
        : bounds_(bounds), cancel_(std::move(cancel)), start_(Clock::now()), last_progress_(start_)
    {
        thread_ = std::thread([this] { Watch(); });
    }
    ~RequestWatchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    RequestWatchdog(const RequestWatchdog&) = delete;
    RequestWatchdog& operator=(const RequestWatchdog&) = delete;

    void Progress(uint64_t received)
    {
        std::lock_guard lock(mutex_);
        if (received > received_)
        {
            received_ = received;
            last_progress_ = Clock::now();
        }
    }
    Verdict Result() const
    {
        std::lock_guard lock(mutex_);
        return verdict_;
    }
    // The log text of a verdict other than Abandoned: why the request was ended.
    std::string Reason() const
    {
        std::lock_guard lock(mutex_);
        const double seconds = std::chrono::duration<double>(ended_ - start_).count();
        char text[160];
        if (verdict_ == Verdict::Stalled)
            std::snprintf(text, sizeof(text), "Nothing arrived for %.1f seconds.",
                          std::chrono::duration<double>(bounds_.stall).count());
        else
            std::snprintf(text, sizeof(text), "It arrived too slowly: %llu bytes in %.1f seconds.",
                          static_cast<unsigned long long>(received_), seconds);
        return text;
    }

private:
    using Clock = std::chrono::steady_clock;

    void Watch()
    {
        std::unique_lock lock(mutex_);
        while (!done_)
        {
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            if (done_)
                return;
            const Clock::time_point now = Clock::now();
            const double allowed_ms =
                static_cast<double>(bounds_.stall.count()) +
                (bounds_.min_bytes_per_second == 0
                     ? 1e18
                     : static_cast<double>(received_) * 1000.0 / static_cast<double>(bounds_.min_bytes_per_second));
            Verdict verdict = Verdict::None;
            if (now - last_progress_ >= bounds_.stall)
                verdict = Verdict::Stalled;
            else if (std::chrono::duration<double, std::milli>(now - start_).count() > allowed_ms)
                verdict = Verdict::TooSlow;
            if (verdict == Verdict::None && bounds_.abandon)
            {
                // Asked without the lock: the check may take locks of its own.
                lock.unlock();
                const bool abandon = bounds_.abandon();
                lock.lock();
                if (abandon)
                    verdict = Verdict::Abandoned;
            }
            if (verdict == Verdict::None)
                continue;
            verdict_ = verdict;
            ended_ = now;
            lock.unlock();
            // Shuts the connection down under the request; it fails at its next read or write.
            cancel_->Cancel();
            return;
        }
    }

    const KelvoHTTPBounds bounds_;
    std::shared_ptr<KelvoHTTPCancel> cancel_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    const Clock::time_point start_;
    Clock::time_point last_progress_;
    Clock::time_point ended_;
    uint64_t received_ = 0;
    Verdict verdict_ = Verdict::None;
    bool done_ = false;
    std::thread thread_;
};

// Stops watching a request that has returned: its verdict (None for one that came in whole, even
// when the watchdog fired at its last moment) and the reason to log.
std::pair<RequestWatchdog::Verdict, std::string> EndWatch(std::optional<RequestWatchdog>& watchdog, bool succeeded)
{
    const RequestWatchdog::Verdict verdict =
        watchdog && !succeeded ? watchdog->Result() : RequestWatchdog::Verdict::None;
    std::string reason = verdict != RequestWatchdog::Verdict::None ? watchdog->Reason() : std::string();
    watchdog.reset();
    return {verdict, std::move(reason)};
}

// The socket's own read time-out of a bounded request: a little above the stall bound, so the
// watchdog (with its clearer reason) ends a silent request first.
void ApplyBoundsToClient(httplib::Client& client, const KelvoHTTPBounds& bounds)
{
    const auto timeout = bounds.stall + std::chrono::seconds(1);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    client.set_read_timeout(static_cast<time_t>(seconds.count()),
                            static_cast<time_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count()));
    client.set_write_timeout(static_cast<time_t>(seconds.count()),
                             static_cast<time_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count()));
}
} // namespace

void KelvoHTTPCancel::Cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Shuts the socket down under the request's feet; the client object stays valid because
    // Detach takes this lock before the request's client is destroyed.
    if (client_)
        client_->stop();
}

bool KelvoHTTPCancel::Cancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool KelvoHTTPCancel::Attach(httplib::Client* client)
{
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    client_ = client;
    return true;
}

void KelvoHTTPCancel::Detach()
{
    std::lock_guard lock(mutex_);
    client_ = nullptr;
}

namespace KelvoHTTP
{
std::string StripQuery(const std::string& endpoint)
{
    const size_t query = endpoint.find_first_of("?#");
    return query == std::string::npos ? endpoint : endpoint.substr(0, query);
}

void SetTrustedCAFile(const std::string& path)
{
    std::lock_guard lock(g_SettingsMutex);
    g_TrustedCAFile = path;
}

void SetTimeouts(int connect_sec, int read_sec)
{
    std::lock_guard lock(g_SettingsMutex);
    g_ConnectTimeout = connect_sec;
    g_ReadTimeout = read_sec;
}

bool DoRequest(const KelvoHTTPCallbacks& callbacks, const std::string& uri, const std::string& endpoint,
               const std::string& method, const std::string& data, const std::string& content_type,
               const KelvoHTTPHeaders& headers, bool compress)
{
    const std::string path = endpoint.empty() ? "/" : endpoint;
    const std::string logged_path = StripQuery(path);
    // A line break in a header or in the request line would let the caller add requests of its own.
    bool bad_header = HasControlBreak(uri) || HasControlBreak(path) || HasControlBreak(content_type);
    for (const auto& [name, value] : headers)
        bad_header = bad_header || HasControlBreak(name) || HasControlBreak(value);
    if (bad_header)
    {
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s' - Invalid Header or Endpoint.", uri.c_str(),
            logged_path.c_str());
        return false;
    }
    static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    {
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s' - Invalid Method: %s.", uri.c_str(),
            logged_path.c_str(), method.c_str());
        return false;
    }
    std::unique_ptr<httplib::Client> client = NewClient(uri);
    // A bounded request needs a way to be ended from its watchdog even when the caller gave none.
    std::shared_ptr<KelvoHTTPCancel> cancel_holder = callbacks.cancel;
    if (!cancel_holder && callbacks.bounds)
        cancel_holder = std::make_shared<KelvoHTTPCancel>();
    KelvoHTTPCancel* cancel = cancel_holder.get();
    if (cancel && !cancel->Attach(client.get()))
        return true; // abandoned before it was sent
    struct DetachGuard
    {
        KelvoHTTPCancel* cancel;
        ~DetachGuard()
        {
            if (cancel)
                cancel->Detach();
        }
    } detach{cancel};
    client->set_compress(compress);
    client->set_decompress(compress);
    httplib::Headers request_headers(headers.begin(), headers.end());
    if (request_headers.find("User-Agent") == request_headers.end())
        request_headers.emplace("User-Agent", "cpp-httplib/0.9");

    std::optional<RequestWatchdog> watchdog;
    if (callbacks.bounds)
    {
        ApplyBoundsToClient(*client, *callbacks.bounds);
        watchdog.emplace(*callbacks.bounds, cancel_holder);
    }
    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (method == "GET" && watchdog)
    {
        // The body is taken piece by piece (a chunked body reaches no progress callback), so the
        // watchdog sees every byte as it arrives.
        std::string body;
        result = client->Get(
            path.c_str(), request_headers, [](const httplib::Response&) { return true; },
            [&](const char* piece, size_t length) {
                body.append(piece, length);
                watchdog->Progress(body.size());
                return true;
            });
        if (result)
            result.value().body = std::move(body);
    }
    else if (method == "GET")
        result = client->Get(path.c_str(), request_headers);
    else if (method == "HEAD")
        result = client->Head(path.c_str(), request_headers);
    else if (method == "POST")
        result = client->Post(path.c_str(), request_headers, data, content_type.c_str());
    else if (method == "PUT")
        result = client->Put(path.c_str(), request_headers, data, content_type.c_str());
    else if (method == "PATCH")
        result = client->Patch(path.c_str(), request_headers, data, content_type.c_str());
    else if (method == "DELETE")
    {
        client->set_compress(false);
        result = client->Delete(path.c_str(), request_headers, data, content_type.c_str());
    }
    else
        result = client->Options(path.c_str(), request_headers);

    auto fail = [&](int status) {
        if (callbacks.on_json)
            callbacks.on_json(json(), status);
        else if (callbacks.on_raw)
            callbacks.on_raw(nullptr, 0, status);
    };
    const auto [verdict, reason] = EndWatch(watchdog, static_cast<bool>(result));
    if (verdict == RequestWatchdog::Verdict::Stalled || verdict == RequestWatchdog::Verdict::TooSlow)
    {
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", uri.c_str(), logged_path.c_str(),
            reason.c_str());
        fail(0);
        return true;
    }
    if (verdict == RequestWatchdog::Verdict::Abandoned)
    {
        Log(KelvoLog::Display, "HTTP Request abandoned: '%s%s'.", uri.c_str(), logged_path.c_str());
        return true;
    }
    if (cancel && cancel->Cancelled())
    {
        Log(KelvoLog::Debug, "HTTP Request abandoned: '%s%s'.", uri.c_str(), logged_path.c_str());
        return true;
    }
    if (!result)
    {
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'.", uri.c_str(), logged_path.c_str());
        fail(0);
        return true;
    }
    const httplib::Response& response = result.value();
    if (response.status >= 200 && response.status <= 299)
    {
        if (callbacks.on_json)
            callbacks.on_json(ParseJSON(response.body), response.status);
        else if (callbacks.on_raw)
            callbacks.on_raw(response.body.data(), response.body.size(), response.status);
        return true;
    }
    Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. Status %d. Reason: %s - %s.", uri.c_str(),
        logged_path.c_str(), response.status, response.reason.c_str(), response.body.c_str());
    fail(response.status);
    return true;
}

std::pair<int, std::string> Run(const std::string& uri, const std::string& endpoint, const std::string& method,
                                const std::string& data, const std::string& content_type,
                                const KelvoHTTPHeaders& headers, bool compress)
{
    std::pair<int, std::string> result{0, {}};
    KelvoHTTPCallbacks callbacks;
    callbacks.on_raw = [&](const void* bytes, size_t size, int status) {
        result.first = status;
        result.second = bytes ? std::string(static_cast<const char*>(bytes), size) : std::string();
    };
    DoRequest(callbacks, uri, endpoint, method, data, content_type, headers, compress);
    return result;
}

json Run(const std::string& uri, const std::string& endpoint, const std::string& method, const json& data,
         const KelvoHTTPHeaders& headers, const KelvoHTTPBounds* bounds)
{
    json result;
    const std::string body = data.dump();
    KelvoHTTPCallbacks callbacks;
    callbacks.on_json = [&](const json& value, int) { result = value; };
    callbacks.bounds = bounds;
    DoRequest(callbacks, uri, endpoint, method, body, "application/json", headers, true);
    return result;
}

namespace
{
// Runs a request on a thread of its own; an error that leaves the request (an unsupported
// scheme) is logged and reported as a failure with status 0.
void GuardedRequest(const KelvoHTTPCallbacks& callbacks, const std::string& uri, const std::string& endpoint,
                    const std::string& method, const std::string& data, const std::string& content_type,
                    const KelvoHTTPHeaders& headers, bool compress)
{
    try
    {
        DoRequest(callbacks, uri, endpoint, method, data, content_type, headers, compress);
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", uri.c_str(), StripQuery(endpoint).c_str(),
            e.what());
        if (callbacks.on_json)
            callbacks.on_json(json(), 0);
        else if (callbacks.on_raw)
            callbacks.on_raw(nullptr, 0, 0);
    }
}
} // namespace

void RunAsync(const std::string& uri, const std::string& endpoint, const std::string& method, const std::string& data,
              const KelvoHTTPHeaders& headers, KelvoHTTPJsonCallback callback)
{
    KelvoHTTPCallbacks callbacks;
    callbacks.on_json = std::move(callback);
    std::thread([=] {
        GuardedRequest(callbacks, uri, endpoint, method, data, "application/x-www-form-urlencoded", headers, true);
    }).detach();
}

void RunAsync(const std::string& uri, const std::string& endpoint, const std::string& method, const std::string& data,
              const KelvoHTTPHeaders& headers, KelvoHTTPRawCallback callback, const std::string& content_type,
              bool compress)
{
    KelvoHTTPCallbacks callbacks;
    callbacks.on_raw = std::move(callback);
    std::thread([=] { GuardedRequest(callbacks, uri, endpoint, method, data, content_type, headers, compress); })
        .detach();
}

std::shared_ptr<std::thread> RunOnThread(const std::string& uri, const std::string& endpoint,
                                         const std::string& method, const std::string& data,
                                         const KelvoHTTPHeaders& headers, KelvoHTTPRawCallback callback,
                                         const std::string& content_type, bool compress)
{
    KelvoHTTPCallbacks callbacks;
    callbacks.on_raw = std::move(callback);
    return std::make_shared<std::thread>(
        [=] { GuardedRequest(callbacks, uri, endpoint, method, data, content_type, headers, compress); });
}

std::pair<std::string, std::string> SplitURL(const std::string& url)
{
    static const std::regex pattern(R"(^(([^:\/?#]+):)?(//([^\/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)",
                                    std::regex::extended);
    std::smatch match;
    if (!std::regex_match(url, match, pattern))
    {
        Log(KelvoLog::Warning, "Failed to Parse URL '%s'.", url.c_str());
        return {};
    }
    return {match[1].str() + match[3].str(), match[5].str() + match[6].str()};
}

json ParseJSON(const std::string& body)
{
    if (body.empty())
        return json();
    try
    {
        return json::parse(body, nullptr, true, false);
    }
    catch (const json::exception& e)
    {
        Log(KelvoLog::Error, "Error parsing received JSON: %s. Data: %s", e.what(), body.c_str());
        return json();
    }
}

void GetFile(const std::string& host, const std::string& path, const std::string& destination,
             std::function<void(bool)> on_done, std::function<bool(uint64_t, uint64_t)> on_progress,
             bool private_client, const KelvoHTTPBounds* bounds)
{
    std::unique_ptr<httplib::Client> own;
    httplib::Client* client = nullptr;
    g_DownloadBusy.exchange(true);
    struct BusyGuard
    {
        ~BusyGuard() { g_DownloadBusy.exchange(false); }
    } busy;
    auto make = [&]() {
        auto made = NewClient(host);
        made->set_keep_alive(true);
        made->set_compress(true);
        made->set_decompress(true);
        return made;
    };
    if (private_client)
    {
        own = make();
        client = own.get();
    }
    else
    {
        if (!g_SharedDownloadClient)
            g_SharedDownloadClient = make();
        client = g_SharedDownloadClient.get();
    }
    const std::filesystem::path target(destination);
    std::error_code folder_error;
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), folder_error);
    // The body goes to a temporary name and becomes the file only once all of it is on disk: a
    // failed or cut download never leaves a file that looks complete.
    const std::string temporary = destination + ".download";
    const std::string logged_path = StripQuery(path);
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Cannot write '%s'.", host.c_str(),
            logged_path.c_str(), temporary.c_str());
        if (on_done)
            on_done(false);
        return;
    }
    bool written = true;
    httplib::Headers headers{{"User-Agent", "cpp-httplib/0.9"}};
    // A bounded download is ended from its watchdog through the client it runs on.
    std::shared_ptr<KelvoHTTPCancel> cancel;
    std::optional<RequestWatchdog> watchdog;
    uint64_t body_bytes = 0;
    if (bounds)
    {
        cancel = std::make_shared<KelvoHTTPCancel>();
        cancel->Attach(client);
        ApplyBoundsToClient(*client, *bounds);
        watchdog.emplace(*bounds, cancel);
    }
    auto result = client->Get(
        path.c_str(), headers, [](const httplib::Response&) { return true; },
        [&](const char* data, size_t length) {
            file.write(data, static_cast<std::streamsize>(length));
            body_bytes += length;
            if (watchdog)
                watchdog->Progress(body_bytes);
            // A full disk ends the transfer at once instead of reading the rest for nothing.
            written = written && file.good();
            return written;
        },
        [&](uint64_t received, uint64_t total) {
            if (!on_progress)
                return true;
            return on_progress(received, total == 0 ? 1 : total);
        });
    file.close();
    written = written && !file.fail();
    auto fail = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (on_done)
            on_done(false);
    };
    const auto [verdict, reason] = EndWatch(watchdog, static_cast<bool>(result));
    if (cancel)
        cancel->Detach();
    if (verdict == RequestWatchdog::Verdict::Abandoned)
    {
        Log(KelvoLog::Display, "HTTP File Request abandoned: '%s%s'.", host.c_str(), logged_path.c_str());
        fail();
        return;
    }
    if (verdict != RequestWatchdog::Verdict::None)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. %s", host.c_str(), logged_path.c_str(),
            reason.c_str());
        fail();
        return;
    }
    if (!result)
    {
        if (!written)
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not write '%s'.", host.c_str(),
                logged_path.c_str(), temporary.c_str());
        else
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Error code: %d", host.c_str(),
                logged_path.c_str(), static_cast<int>(result.error()));
        fail();
        return;
    }
    if (result->status != 200)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Status %d. Reason: %s. Error code: %d.",
            host.c_str(), logged_path.c_str(), result->status, result->reason.c_str(),
            static_cast<int>(result.error()));
        fail();
        return;
    }
    std::error_code rename_error;
    if (!written)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not write '%s'.", host.c_str(),
            logged_path.c_str(), temporary.c_str());
        fail();
        return;
    }
    std::filesystem::rename(temporary, target, rename_error);
    if (rename_error)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not move it to '%s': %s.", host.c_str(),
            logged_path.c_str(), destination.c_str(), rename_error.message().c_str());
        fail();
        return;
    }
    if (on_done)
        on_done(true);
}

void GetFileFromURL(const std::string& url, const std::string& destination, std::function<void(bool)> on_done,
                    std::function<bool(uint64_t, uint64_t)> on_progress, bool private_client,
                    const KelvoHTTPBounds* bounds)
{
    const auto [host, path] = SplitURL(url);
    GetFile(host, path, destination, std::move(on_done), std::move(on_progress), private_client, bounds);
}

void GetFileAsync(const std::string& host, const std::string& path, const std::string& destination,
                  std::function<void(bool)> on_done, std::function<bool(uint64_t, uint64_t)> on_progress,
                  bool private_client, const KelvoHTTPBounds* bounds)
{
    std::optional<KelvoHTTPBounds> own_bounds;
    if (bounds)
        own_bounds = *bounds;
    std::thread([=] {
        try
        {
            GetFile(host, path, destination, on_done, on_progress, private_client, own_bounds ? &*own_bounds : nullptr);
        }
        catch (const std::exception& e)
        {
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. %s", host.c_str(),
                StripQuery(path).c_str(), e.what());
            if (on_done)
                on_done(false);
        }
    }).detach();
}

void ReleaseSharedClient()
{
    while (g_DownloadBusy)
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    g_SharedDownloadClient.reset();
}
} // namespace KelvoHTTP
