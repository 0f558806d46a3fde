// Outgoing HTTP and HTTPS requests through cpp-httplib, with certificate verification, refused
// control characters in headers and endpoints, time-outs and query-free log lines.
#include "content/HTTPClient.h"

#include "foundation/Log.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <strings.h>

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
    // Redirects are followed by SendFollowing, on clients the request's cancel reaches.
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
    ~RequestWatchdog() { Finish(); }
    RequestWatchdog(const RequestWatchdog&) = delete;
    RequestWatchdog& operator=(const RequestWatchdog&) = delete;

    // Stops watching: no verdict is reached after this returns, so the one read next is final.
    void Finish()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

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

// What a request learns of its answer's body as it arrives: whether its framing tells where it
// ends (a length or chunks; otherwise only the end of the connection does, which a stop of ours
// also brings about), and whether it was refused for passing the byte bound.
class BodyWatch
{
public:
    explicit BodyWatch(uint64_t max_bytes) : max_bytes_(max_bytes) {}

    // The answer's headers: false refuses a body whose declared length already passes the bound
    // (only when it is sent as it is; a compressed body is counted once decompressed).
    bool Headers(const httplib::Response& response)
    {
        const bool has_length = response.has_header("Content-Length");
        framed_ = has_length || strcasecmp(response.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
        const std::string encoding = response.get_header_value("Content-Encoding");
        if (has_length && (encoding.empty() || strcasecmp(encoding.c_str(), "identity") == 0))
        {
            const std::string text = response.get_header_value("Content-Length");
            uint64_t length = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (error == std::errc::result_out_of_range ||
                (error == std::errc() && end == text.data() + text.size() && length > max_bytes_))
            {
                too_large_ = true;
                return false;
            }
        }
        return true;
    }
    // One piece of the body: false (and nothing taken) once it would pass the bound.
    bool Take(size_t length)
    {
        if (length > max_bytes_ - received_)
        {
            too_large_ = true;
            return false;
        }
        received_ += length;
        return true;
    }
    uint64_t Received() const { return received_; }
    bool Framed() const { return framed_; }
    bool TooLarge() const { return too_large_; }
    std::string Reason() const
    {
        return "The answer is larger than the " + std::to_string(max_bytes_) + " bytes allowed.";
    }

private:
    const uint64_t max_bytes_;
    uint64_t received_ = 0;
    bool framed_ = false;
    bool too_large_ = false;
};

// How a request ended, once its watchdog has stopped.
struct RequestEnd
{
    enum class Kind : uint8_t
    {
        Whole,     // the answer arrived whole (its status is still to be looked at)
        TooLarge,  // the body passed the byte bound
        Stalled,   // a time bound of the watchdog: nothing arrived, or too slowly
        Abandoned, // the bounds' abandon asked for it
        Cancelled, // the caller's cancel
        Failed,    // the connection failed, or the body was cut short by the peer
    };
    Kind kind = Kind::Failed;
    std::string reason;
};

// A body counts as whole only when its framing says where it ends and all of it came, or, for one
// that ends with the connection, when nothing of ours ended that connection: a body cut by a bound
// or a stop is never taken as complete.
RequestEnd EndRequest(bool succeeded, const BodyWatch& body, RequestWatchdog& watchdog, const KelvoHTTPCancel& cancel)
{
    watchdog.Finish();
    const RequestWatchdog::Verdict verdict = watchdog.Result();
    const bool stopped = verdict != RequestWatchdog::Verdict::None || cancel.Cancelled();
    RequestEnd end;
    if (body.TooLarge())
    {
        end.kind = RequestEnd::Kind::TooLarge;
        end.reason = body.Reason();
    }
    else if (verdict == RequestWatchdog::Verdict::None && cancel.Cancelled())
        end.kind = RequestEnd::Kind::Cancelled; // the caller's: it reports nothing, whole or not
    else if (succeeded && (body.Framed() || !stopped))
        end.kind = RequestEnd::Kind::Whole;
    else if (verdict == RequestWatchdog::Verdict::Stalled || verdict == RequestWatchdog::Verdict::TooSlow)
    {
        end.kind = RequestEnd::Kind::Stalled;
        end.reason = watchdog.Reason();
    }
    else if (verdict == RequestWatchdog::Verdict::Abandoned)
        end.kind = RequestEnd::Kind::Abandoned;
    return end;
}

// A request's body compressed with gzip, as the peer is told by its Content-Encoding; nothing when
// zlib fails.
std::optional<std::string> Gzip(const std::string& data)
{
    z_stream stream{};
    if (data.size() > UINT32_MAX / 2)
        return std::nullopt;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// No real service sends a request through more redirects than this.
constexpr int kMostRedirects = 10;

// Whether an answer is a redirect a request can follow: its body is none of the request's.
bool IsRedirect(const httplib::Response& response)
{
    static const int kRedirects[] = {301, 302, 303, 307, 308};
    const std::string location = response.get_header_value("Location");
    return std::find(std::begin(kRedirects), std::end(kRedirects), response.status) != std::end(kRedirects) &&
           !location.empty() && !HasControlBreak(location);
}

// Where a redirect answer sends its request next ({base, path}), or nothing when the answer is no
// redirect a request can follow.
std::optional<std::pair<std::string, std::string>> RedirectTarget(const httplib::Response& response,
                                                                  const std::string& base, const std::string& path)
{
    if (!IsRedirect(response))
        return std::nullopt;
    const std::string location = response.get_header_value("Location");
    if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0)
    {
        auto target = KelvoHTTP::SplitURL(location);
        if (target.second.empty())
            target.second = "/";
        return target;
    }
    if (location.rfind("//", 0) == 0)
        return KelvoHTTP::SplitURL(base.substr(0, base.find("://") + 1) + location);
    if (location.front() == '/')
        return std::make_pair(base, location);
    const std::string folder = path.substr(0, path.find('?'));
    return std::make_pair(base, folder.substr(0, folder.rfind('/') + 1) + location);
}

// Sends request on client, following redirects itself: each hop runs on a client of its own that
// the request's cancel is attached to, so a stop or a bound reaches every connection the request
// makes (a client that followed them by itself would make connections nothing can end). prepare
// makes and readies each new client, which owner then holds; next_hop drops what the redirect
// answer's body left. client ends as the client of the last hop.
httplib::Result SendFollowing(httplib::Client*& client, std::unique_ptr<httplib::Client>& owner, std::string base,
                              httplib::Request request, KelvoHTTPCancel& cancel,
                              const std::function<std::unique_ptr<httplib::Client>(const std::string& base)>& make_client,
                              const std::function<void()>& next_hop)
{
    for (int hop = 0;; ++hop)
    {
        httplib::Result result = client->send(request);
        if (!result || hop == kMostRedirects || cancel.Cancelled())
            return result;
        const auto target = RedirectTarget(*result, base, request.path);
        if (!target)
            return result;
        std::unique_ptr<httplib::Client> next;
        try
        {
            next = make_client(target->first);
        }
        catch (const std::exception&)
        {
            return result; // a scheme no request takes: the redirect answer is the answer
        }
        cancel.Detach();
        owner = std::move(next);
        client = owner.get();
        if (!cancel.Attach(client))
            return httplib::Result{nullptr, httplib::Error::Canceled};
        base = target->first;
        request.path = target->second;
        // A 303 asks for the new place with a GET, as browsers do.
        if (result->status == 303 && request.method != "GET" && request.method != "HEAD")
        {
            request.method = "GET";
            request.body.clear();
            request.headers.erase("Content-Type");
            request.headers.erase("Content-Encoding");
        }
        next_hop();
    }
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
    // Every request can be ended from its watchdog, whether or not the caller gave a cancel.
    const std::shared_ptr<KelvoHTTPCancel> cancel =
        callbacks.cancel ? callbacks.cancel : std::make_shared<KelvoHTTPCancel>();
    if (!cancel->Attach(client.get()))
        return true; // abandoned before it was sent
    struct DetachGuard
    {
        KelvoHTTPCancel& cancel;
        ~DetachGuard() { cancel.Detach(); }
    } detach{*cancel};
    client->set_decompress(compress);

    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = httplib::Headers(headers.begin(), headers.end());
    if (request.headers.find("User-Agent") == request.headers.end())
        request.headers.emplace("User-Agent", "cpp-httplib/0.9");
    if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE")
    {
        if (!content_type.empty())
            request.headers.emplace("Content-Type", content_type);
        request.body = data;
        // A DELETE's body always goes as it is.
        if (compress && method != "DELETE")
        {
            std::optional<std::string> packed = Gzip(data);
            if (!packed)
            {
                Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. Its body could not be compressed.",
                    uri.c_str(), logged_path.c_str());
                if (callbacks.on_json)
                    callbacks.on_json(json(), 0);
                else if (callbacks.on_raw)
                    callbacks.on_raw(nullptr, 0, 0);
                return true;
            }
            request.headers.emplace("Content-Encoding", "gzip");
            request.body = std::move(*packed);
        }
    }

    // The body is taken piece by piece, whatever its framing, so that the watchdog sees every byte
    // as it arrives and the byte bound holds before anything is kept.
    const KelvoHTTPBounds default_bounds;
    const KelvoHTTPBounds& bounds = callbacks.bounds ? *callbacks.bounds : default_bounds;
    ApplyBoundsToClient(*client, bounds);
    BodyWatch watch(bounds.max_bytes);
    std::string body;
    RequestWatchdog watchdog(bounds, cancel);
    request.response_handler = [&](const httplib::Response& response) { return watch.Headers(response); };
    request.content_receiver = [&](const char* piece, size_t length, uint64_t, uint64_t) {
        // A stop also ends a redirected request, which runs on a client of its own.
        if (cancel->Cancelled() || !watch.Take(length))
            return false;
        body.append(piece, length);
        watchdog.Progress(watch.Received());
        return true;
    };
    httplib::Client* current = client.get();
    httplib::Result result = SendFollowing(
        current, client, uri, request, *cancel,
        [&](const std::string& base) {
            auto next = NewClient(base);
            next->set_decompress(compress);
            ApplyBoundsToClient(*next, bounds);
            return next;
        },
        [&] { body.clear(); });
    const RequestEnd end = EndRequest(static_cast<bool>(result), watch, watchdog, *cancel);

    auto fail = [&](int status) {
        if (callbacks.on_json)
            callbacks.on_json(json(), status);
        else if (callbacks.on_raw)
            callbacks.on_raw(nullptr, 0, status);
    };
    switch (end.kind)
    {
    case RequestEnd::Kind::Whole:
        break;
    case RequestEnd::Kind::TooLarge:
    case RequestEnd::Kind::Stalled:
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", uri.c_str(), logged_path.c_str(),
            end.reason.c_str());
        fail(0);
        return true;
    case RequestEnd::Kind::Abandoned:
        Log(KelvoLog::Display, "HTTP Request abandoned: '%s%s'.", uri.c_str(), logged_path.c_str());
        return true;
    case RequestEnd::Kind::Cancelled:
        Log(KelvoLog::Debug, "HTTP Request abandoned: '%s%s'.", uri.c_str(), logged_path.c_str());
        return true;
    case RequestEnd::Kind::Failed:
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'.", uri.c_str(), logged_path.c_str());
        fail(0);
        return true;
    }
    const httplib::Response& response = result.value();
    if (response.status >= 200 && response.status <= 299)
    {
        if (callbacks.on_json)
            callbacks.on_json(ParseJSON(body), response.status);
        else if (callbacks.on_raw)
            callbacks.on_raw(body.data(), body.size(), response.status);
        return true;
    }
    Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. Status %d. Reason: %s - %s.", uri.c_str(),
        logged_path.c_str(), response.status, response.reason.c_str(), body.c_str());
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
              const KelvoHTTPHeaders& headers, KelvoHTTPJsonCallback callback, const KelvoHTTPBounds* bounds)
{
    std::shared_ptr<const KelvoHTTPBounds> own_bounds =
        bounds ? std::make_shared<const KelvoHTTPBounds>(*bounds) : nullptr;
    std::thread([=, callback = std::move(callback)] {
        KelvoHTTPCallbacks callbacks;
        callbacks.on_json = callback;
        callbacks.bounds = own_bounds.get();
        GuardedRequest(callbacks, uri, endpoint, method, data, "application/x-www-form-urlencoded", headers, true);
    }).detach();
}

void RunAsync(const std::string& uri, const std::string& endpoint, const std::string& method, const std::string& data,
              const KelvoHTTPHeaders& headers, KelvoHTTPRawCallback callback, const std::string& content_type,
              bool compress, const KelvoHTTPBounds* bounds)
{
    std::shared_ptr<const KelvoHTTPBounds> own_bounds =
        bounds ? std::make_shared<const KelvoHTTPBounds>(*bounds) : nullptr;
    std::thread([=, callback = std::move(callback)] {
        KelvoHTTPCallbacks callbacks;
        callbacks.on_raw = callback;
        callbacks.bounds = own_bounds.get();
        GuardedRequest(callbacks, uri, endpoint, method, data, content_type, headers, compress);
    }).detach();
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
    auto make = [&](const std::string& base) {
        auto made = NewClient(base);
        made->set_keep_alive(true);
        made->set_compress(true);
        made->set_decompress(true);
        return made;
    };
    if (private_client)
    {
        own = make(host);
        client = own.get();
    }
    else
    {
        if (!g_SharedDownloadClient)
            g_SharedDownloadClient = make(host);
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
    // Made anew: a link left at that name is replaced, never written through.
    std::filesystem::remove(temporary, folder_error);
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
    // Every download is watched, and ended from its watchdog through the client it runs on.
    const KelvoHTTPBounds default_bounds;
    const KelvoHTTPBounds& in_force = bounds ? *bounds : default_bounds;
    const auto cancel = std::make_shared<KelvoHTTPCancel>();
    cancel->Attach(client);
    ApplyBoundsToClient(*client, in_force);
    BodyWatch watch(in_force.max_bytes);
    RequestWatchdog watchdog(in_force, cancel);
    // A redirect answer's body is counted against the bound but is none of the file.
    bool redirect_answer = false;
    httplib::Request request;
    request.method = "GET";
    request.path = path;
    request.headers = headers;
    request.response_handler = [&](const httplib::Response& response) {
        redirect_answer = IsRedirect(response);
        return watch.Headers(response);
    };
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
        // A stop also ends the piece under way.
        if (cancel->Cancelled() || !watch.Take(length))
            return false;
        watchdog.Progress(watch.Received());
        if (redirect_answer)
            return true;
        file.write(data, static_cast<std::streamsize>(length));
        // A full disk ends the transfer at once instead of reading the rest for nothing.
        written = written && file.good();
        return written;
    };
    request.progress = [&](uint64_t received, uint64_t total) {
        if (!on_progress || redirect_answer)
            return true;
        return on_progress(received, total == 0 ? 1 : total);
    };
    auto result = SendFollowing(
        client, own, host, request, *cancel,
        [&](const std::string& base) {
            auto next = make(base);
            ApplyBoundsToClient(*next, in_force);
            return next;
        },
        [] {});
    file.close();
    written = written && !file.fail();
    auto fail = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (on_done)
            on_done(false);
    };
    const RequestEnd end = EndRequest(static_cast<bool>(result), watch, watchdog, *cancel);
    cancel->Detach();
    switch (end.kind)
    {
    case RequestEnd::Kind::Whole:
        break;
    case RequestEnd::Kind::TooLarge:
    case RequestEnd::Kind::Stalled:
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. %s", host.c_str(), logged_path.c_str(),
            end.reason.c_str());
        fail();
        return;
    case RequestEnd::Kind::Abandoned:
    case RequestEnd::Kind::Cancelled:
        Log(KelvoLog::Display, "HTTP File Request abandoned: '%s%s'.", host.c_str(), logged_path.c_str());
        fail();
        return;
    case RequestEnd::Kind::Failed:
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
