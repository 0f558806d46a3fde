// Outgoing HTTP and HTTPS requests: text or JSON replies, synchronous or on a thread of their own,
// and downloads streamed into files. HTTPS verifies the server's certificate against the system's
// trusted authorities (or a configured file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

using KelvoHTTPHeaders = std::unordered_map<std::string, std::string>;
using KelvoHTTPJsonCallback = std::function<void(const nlohmann::json& value, int status)>;
using KelvoHTTPRawCallback = std::function<void(const void* data, size_t size, int status)>;

// Lets another thread abandon a request: Cancel ends a request under way at once, in whatever
// phase it is (connecting, the TLS handshake, the head, the body, an upload), and a request that
// has not started yet is never sent. A cancelled request reports nothing and logs nothing above
// Debug.
class KelvoHTTPCancel
{
public:
    void Cancel();
    bool Cancelled() const;
    // The transfer loop (a libcurl multi handle) to wake while the request runs; false (nothing
    // attached) when already cancelled.
    bool Attach(void* multi);
    void Detach();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    void* multi_ = nullptr;
};

// Bounds that keep a request from hanging on a peer that answers too little or too much. A request
// fails (logged, reported as status 0) when:
// - its connection, name lookup and TLS handshake included, is not made within `connect` (zero:
//   3 s);
// - fewer than `min_bytes_per_second` × `stall` bytes moved over the last `stall` (bytes sent count
//   as well as bytes received), judged once its request has been out that long: silence ends it
//   after `stall`, and what arrived before the last `stall` buys nothing; the window runs over the
//   whole request, its redirects included (a hop starts no window of its own);
// - its body would pass `max_bytes` (counted as it arrives, after decompression, whatever the
//   framing: a length, chunks or the end of the connection; a declared length refuses it before
//   its body only when the body is not compressed), or what frames the body (chunk lines) passes
//   what any body of that size needs, or its head passes what no real answer sends (a header line
//   over 100 KB, header and trailer lines over 300 KB, an over-long chunk-size line).
// `abandon`, when set, is asked about twenty times a second: true ends the request at once (no
// callback, an Error line naming it). A body ended by any of these is never taken as complete.
// A request given no bounds runs under these defaults.
struct KelvoHTTPBounds
{
    // The byte bound of an answer whose size nothing tells in advance (a list, a lookup, a
    // script's request): far above any real one, far below what would exhaust memory.
    static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds stall{30000};
    uint64_t min_bytes_per_second = 1024;
    uint64_t max_bytes = kDefaultMaxBytes;
    std::function<bool()> abandon;
};

struct KelvoHTTPCallbacks
{
    KelvoHTTPJsonCallback on_json;
    KelvoHTTPRawCallback on_raw;
    std::shared_ptr<KelvoHTTPCancel> cancel; // optional
    const KelvoHTTPBounds* bounds = nullptr;  // optional; without them the defaults hold
};

namespace KelvoHTTP
{
// Makes the HTTP library's process-wide state. Each program calls it once at start, before any of
// its threads may make a request; a request made without it makes that state first (once).
void StartUp();
std::pair<int, std::string> Run(const std::string& uri, const std::string& endpoint, const std::string& method,
                                const std::string& data, const std::string& content_type,
                                const KelvoHTTPHeaders& headers, bool compress);
nlohmann::json Run(const std::string& uri, const std::string& endpoint, const std::string& method,
                   const nlohmann::json& data, const KelvoHTTPHeaders& headers,
                   const KelvoHTTPBounds* bounds = nullptr);
// On a thread of their own (the bounds are copied).
void RunAsync(const std::string& uri, const std::string& endpoint, const std::string& method,
              const std::string& data, const KelvoHTTPHeaders& headers, KelvoHTTPJsonCallback callback,
              const KelvoHTTPBounds* bounds = nullptr);
void RunAsync(const std::string& uri, const std::string& endpoint, const std::string& method,
              const std::string& data, const KelvoHTTPHeaders& headers, KelvoHTTPRawCallback callback,
              const std::string& content_type, bool compress, const KelvoHTTPBounds* bounds = nullptr);
std::shared_ptr<std::thread> RunOnThread(const std::string& uri, const std::string& endpoint,
                                         const std::string& method, const std::string& data,
                                         const KelvoHTTPHeaders& headers, KelvoHTTPRawCallback callback,
                                         const std::string& content_type, bool compress);
// Sends one request and reports through the callbacks. The uri names the scheme (http when it names
// none), user (sent as that origin's Basic credentials), host, zone and port; the endpoint is the
// path and query sent there (under '/' when it does not start with one; a space, a byte past ASCII
// and '+', ',', ';', '\'' percent-encoded; no fragment), and never changes what the uri named. A
// path the uri carries goes before the endpoint's, a query it carries before the endpoint's (joined
// by '&'). A header with an empty value is sent with it. No proxy is used, whatever the
// environment says.
// Redirects are followed (at most 10; a 303 asks again with a GET, 307 and 308 keep the method and
// body; no fragment is sent; Authorization, Cookie and the uri's user go only to the origin first
// asked; https never goes on over http; downloads alike). Returns false when nothing was sent
// (invalid method, header (one without a name included) or endpoint; no callback then). Throws
// std::invalid_argument for a scheme other than http and https.
bool DoRequest(const KelvoHTTPCallbacks& callbacks, const std::string& uri, const std::string& endpoint,
               const std::string& method, const std::string& data, const std::string& content_type,
               const KelvoHTTPHeaders& headers, bool compress);

// Downloads into destination (through destination + ".download", made anew and removed unless
// the whole body arrived). The download ends as a failure when it breaks its bounds (the defaults
// without them; a file of known size passes that size as max_bytes). A shared download
// (!private_client) goes to the host the first shared download named, until ReleaseSharedClient,
// and reuses the name lookups and TLS sessions of the others; any number may run at once.
// on_done is called once the download no longer counts as running.
void GetFile(const std::string& host, const std::string& path, const std::string& destination,
             std::function<void(bool)> on_done, std::function<bool(uint64_t, uint64_t)> on_progress,
             bool private_client, const KelvoHTTPBounds* bounds = nullptr);
void GetFileFromURL(const std::string& url, const std::string& destination, std::function<void(bool)> on_done,
                    std::function<bool(uint64_t, uint64_t)> on_progress, bool private_client,
                    const KelvoHTTPBounds* bounds = nullptr);
// GetFile on a thread of its own (the bounds are copied).
void GetFileAsync(const std::string& host, const std::string& path, const std::string& destination,
                  std::function<void(bool)> on_done, std::function<bool(uint64_t, uint64_t)> on_progress,
                  bool private_client, const KelvoHTTPBounds* bounds = nullptr);
// {scheme "://" authority, path "?" query}; the fragment is dropped.
std::pair<std::string, std::string> SplitURL(const std::string& url);
nlohmann::json ParseJSON(const std::string& body);
// Waits for the downloads under way, then drops what the shared downloads share (their host, name
// lookups and TLS sessions); a download that starts after it makes that anew.
void ReleaseSharedClient();

// Certificate authorities for HTTPS: a PEM file, then the only store trusted; empty (the default)
// uses the system's store.
void SetTrustedCAFile(const std::string& path);
// The endpoint without its query string, for log lines.
std::string StripQuery(const std::string& endpoint);
// An address as a log line names it: without the credentials of its user and without its query.
std::string LoggedAddress(const std::string& address);
} // namespace KelvoHTTP
