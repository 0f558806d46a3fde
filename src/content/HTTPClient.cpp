// Outgoing HTTP and HTTPS requests through libcurl: certificate verification, refused control
// characters in headers and endpoints, bounds on every phase of a transfer, redirects followed
// hop by hop under rules that keep credentials to their origin, and query-free log lines.
#include "content/HTTPClient.h"

#include "foundation/Log.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <strings.h>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace
{
std::mutex g_SettingsMutex;
std::string g_TrustedCAFile;
int g_ConnectTimeout = 3;
int g_DefaultStall = 30;

std::once_flag g_CurlInit;

// libcurl's global state is made once, before the first handle, whichever thread asks first.
void EnsureCurl()
{
    std::call_once(g_CurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter
{
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter
{
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter
{
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The transfer loop of a request: one easy handle, driven through a multi handle of its own so
// that a stop can wake it and end the transfer in any phase. The shared download loop keeps its
// handles (and so its connection) from one download to the next.
struct Loop
{
    Easy easy;
    Multi multi;
    std::string base; // the shared loop's host: every shared download goes there

    static std::unique_ptr<Loop> Make()
    {
        EnsureCurl();
        auto loop = std::make_unique<Loop>();
        loop->easy.reset(curl_easy_init());
        loop->multi.reset(curl_multi_init());
        if (!loop->easy || !loop->multi)
            throw std::runtime_error("The HTTP client could not be made.");
        return loop;
    }
};

std::mutex g_SharedMutex;
std::unique_ptr<Loop> g_SharedDownload;
std::atomic<bool> g_DownloadBusy{false};

bool HasControlBreak(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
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

// The scheme a target names: "http" when it names none; anything but http and https is refused
// before a request is made.
std::string SchemeOf(const std::string& uri)
{
    const size_t separator = uri.find("://");
    if (separator == std::string::npos)
        return "http";
    const std::string scheme = uri.substr(0, separator);
    if (scheme != "http" && scheme != "https")
        throw std::invalid_argument("'" + scheme + "' scheme is not supported.");
    return scheme;
}

// The full URL of a target and its path: a target without a scheme is plain http.
std::string FullURL(const std::string& base, const std::string& path)
{
    return (base.find("://") == std::string::npos ? "http://" : "") + base + path;
}

// One part of a URL as libcurl reads it (the port with its scheme's default), empty when absent.
std::string UrlPart(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !text)
        return {};
    std::string value(text);
    curl_free(text);
    return value;
}

// Where a redirect leads, read as libcurl reads it: its fragment dropped (a fragment is never
// sent), its origin (scheme, host and port) for the credential rule.
struct Target
{
    std::string url;
    std::string scheme;
    std::string origin;
};

std::optional<Target> ReadTarget(const std::string& text)
{
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    Target target;
    target.url = UrlPart(url.get(), CURLUPART_URL);
    target.scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    std::transform(target.scheme.begin(), target.scheme.end(), target.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string host = UrlPart(url.get(), CURLUPART_HOST);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    target.origin = target.scheme + "://" + host + ":" + UrlPart(url.get(), CURLUPART_PORT);
    return target;
}

// What one request sends on its next hop.
struct Plan
{
    std::string url;
    std::string method;
    bool has_body = false;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool compress = false;  // answers may come compressed (and are decoded)
    bool download = false;  // larger receive buffers
    bool https_only = false; // started on https: no hop may leave it
};

bool SameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// What a request learns as it runs: the answer's status line, the bytes taken against the byte
// bound, and when bytes last moved either way (to tell silence from a slow pace).
struct Watch
{
    using Clock = std::chrono::steady_clock;

    CURL* easy = nullptr;
    uint64_t max_bytes = 0;
    // Takes a piece of a final answer's body; false refuses it (a full disk, a cancelled download).
    std::function<bool(const char*, size_t)> take;
    std::function<bool(uint64_t, uint64_t)> on_progress;

    long status = 0;
    std::string reason;
    bool head_done = false;
    uint64_t taken = 0;
    // Every byte that arrived on this hop as it came (head, chunk lines, compressed body): a peer
    // that sends what never becomes body (an endless chunk extension) is still bounded.
    uint64_t raw = 0;
    uint64_t max_raw = 0;
    bool too_large = false;
    bool refused = false;
    curl_off_t moved = 0;
    Clock::time_point last_moved = Clock::now();

    void NewHop()
    {
        status = 0;
        reason.clear();
        head_done = false;
        taken = 0;
        raw = 0;
    }
    // A redirect's own body is counted against the bound but is none of the answer.
    bool Followable() const { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    Watch& watch = *static_cast<Watch*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0)
    {
        // "HTTP/1.1 404 Not Found": the reason phrase is what follows the code.
        const size_t code = line.find(' ');
        const size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
        std::string_view reason = phrase == std::string_view::npos ? std::string_view() : line.substr(phrase + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n'))
            reason.remove_suffix(1);
        watch.reason.assign(reason);
        watch.head_done = false;
        long status = 0;
        curl_easy_getinfo(watch.easy, CURLINFO_RESPONSE_CODE, &status);
        watch.status = status;
    }
    else if (line == "\r\n" || line == "\n")
        watch.head_done = true;
    return length;
}

int OnRawData(CURL*, curl_infotype type, char*, size_t size, void* user)
{
    Watch& watch = *static_cast<Watch*>(user);
    if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN)
    {
        watch.raw += size;
        if (watch.raw > watch.max_raw)
            watch.too_large = true;
    }
    return 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    Watch& watch = *static_cast<Watch*>(user);
    const size_t length = size * count;
    if (length > watch.max_bytes - watch.taken)
    {
        watch.too_large = true;
        return 0;
    }
    watch.taken += length;
    if (watch.Followable())
        return length;
    if (watch.take && !watch.take(data, length))
    {
        watch.refused = true;
        return 0;
    }
    return length;
}

int OnProgress(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t, curl_off_t upload_now)
{
    Watch& watch = *static_cast<Watch*>(user);
    if (watch.too_large)
        return 1;
    if (download_now + upload_now != watch.moved)
    {
        watch.moved = download_now + upload_now;
        watch.last_moved = Watch::Clock::now();
    }
    if (watch.on_progress && watch.status == 200 && download_now > 0 &&
        !watch.on_progress(static_cast<uint64_t>(download_now),
                           download_total <= 0 ? 1 : static_cast<uint64_t>(download_total)))
    {
        watch.refused = true;
        return 1;
    }
    return 0;
}

// The connect bound of a request: its own, else the one set by KelvoHTTP::SetTimeouts.
long ConnectMilliseconds(const KelvoHTTPBounds& bounds)
{
    if (bounds.connect.count() > 0)
        return static_cast<long>(bounds.connect.count());
    std::lock_guard lock(g_SettingsMutex);
    return static_cast<long>(g_ConnectTimeout) * 1000;
}

// Readies the easy handle for one hop of plan under bounds.
void Configure(CURL* easy, const Plan& plan, const KelvoHTTPBounds& bounds, long connect_ms, Watch& watch,
               curl_slist* headers, char* error_text)
{
    std::string ca_file;
    {
        std::lock_guard lock(g_SettingsMutex);
        ca_file = g_TrustedCAFile;
    }
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, plan.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, plan.https_only ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_DEFAULT_PROTOCOL, "http");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Redirects are followed hop by hop by Transfer, under the rules given there.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Time-outs by signal would reach the programs' own handlers; no SIGPIPE either.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    // The connect time-out covers name lookup, TCP and the TLS handshake.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(connect_ms, 1L));
    // A sliding pace floor over the last `stall` seconds, bytes sent counting as well as received:
    // silence ends a request after that long, and a fast start buys no more than the few seconds
    // over which libcurl measures its current speed.
    const long window = std::max<long>(1, static_cast<long>((bounds.stall.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, window);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::clamp<uint64_t>(bounds.min_bytes_per_second, 1, LONG_MAX)));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<uint64_t>(bounds.max_bytes, INT64_MAX)));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "cpp-httplib/0.9");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (plan.compress)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (plan.download)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &watch);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);
    // Every byte as it arrives, before chunks are taken apart, for the byte bound.
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, OnRawData);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &watch);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);

    if (plan.method == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (plan.method == "GET")
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    else
    {
        if (plan.has_body)
        {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, plan.body.data());
        }
        if (plan.method != "POST" || !plan.has_body)
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    }
}

// How a transfer ended.
struct Outcome
{
    enum class Kind : uint8_t
    {
        Answered,  // an answer arrived whole (its status is still to be looked at)
        Failed,    // no whole answer: `reason` says why
        Abandoned, // the bounds' abandon asked for it
        Cancelled, // the caller's cancel
        Refused,   // the body's taker refused a piece (a full disk, a cancelled download)
    };
    Kind kind = Kind::Failed;
    std::string reason;
    long status = 0;
    std::string status_reason;
};

// Why a transfer that libcurl ended failed, in this program's words with libcurl's detail.
std::string Why(CURLcode code, const char* error_text, const Watch& watch, const KelvoHTTPBounds& bounds,
                long connect_ms)
{
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    char text[256];
    switch (code)
    {
    case CURLE_FILESIZE_EXCEEDED:
        return "The answer is larger than the " + std::to_string(bounds.max_bytes) + " bytes allowed.";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "The host name was not found (" + detail + ").";
    case CURLE_COULDNT_CONNECT:
        return "The connection was refused or could not be made (" + detail + ").";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return "The server's TLS certificate was not accepted (" + detail + ").";
    case CURLE_SSL_CONNECT_ERROR:
        return "The TLS handshake failed (" + detail + ").";
    case CURLE_OPERATION_TIMEDOUT:
    {
        double connected = 0;
        curl_easy_getinfo(watch.easy, CURLINFO_APPCONNECT_TIME, &connected);
        double tcp = 0;
        curl_easy_getinfo(watch.easy, CURLINFO_CONNECT_TIME, &tcp);
        char* url = nullptr;
        curl_easy_getinfo(watch.easy, CURLINFO_EFFECTIVE_URL, &url);
        const bool tls = url && std::strncmp(url, "https:", 6) == 0;
        if (tcp == 0 || (tls && connected == 0))
        {
            std::snprintf(text, sizeof(text), "The connection%s was not made within %.1f seconds.",
                          tls ? " (TLS handshake included)" : "", static_cast<double>(connect_ms) / 1000.0);
            return text;
        }
        const long window = std::max<long>(1, static_cast<long>((bounds.stall.count() + 999) / 1000));
        if (Watch::Clock::now() - watch.last_moved >= std::chrono::seconds(window) - std::chrono::milliseconds(100))
        {
            std::snprintf(text, sizeof(text), "Nothing arrived for %.1f seconds.", static_cast<double>(window));
            return text;
        }
        std::snprintf(text, sizeof(text),
                      "It arrived too slowly: less than %llu bytes a second over the last %ld seconds.",
                      static_cast<unsigned long long>(bounds.min_bytes_per_second), window);
        return text;
    }
    default:
        break;
    }
    if (watch.too_large)
        return "The answer is larger than the " + std::to_string(bounds.max_bytes) + " bytes allowed.";
    // libcurl refuses a header line over 100 KB (as if out of memory), headers over 300 KB and an
    // over-long chunk-size line at once.
    if (code == CURLE_OUT_OF_MEMORY && !watch.head_done)
        return "Its head is too large (a header line over 100 KB).";
    const std::string lower = [&] {
        std::string l = detail;
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return l;
    }();
    if (lower.find("header") != std::string::npos &&
        (lower.find("max") != std::string::npos || lower.find("too") != std::string::npos ||
         lower.find("exceed") != std::string::npos))
        return "Its head is too large (" + detail + ").";
    if (lower.find("chunk") != std::string::npos)
        return "Its chunked body is malformed or too large (" + detail + ").";
    return std::string(curl_easy_strerror(code)) + " (" + detail + ").";
}

// Runs one hop on loop until it ends, a stop ends it or the caller's cancel does.
Outcome::Kind RunHop(Loop& loop, KelvoHTTPCancel& cancel, const std::function<bool()>& abandon, CURLcode& code)
{
    CURL* easy = loop.easy.get();
    CURLM* multi = loop.multi.get();
    code = CURLE_OK;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    {
        code = CURLE_FAILED_INIT;
        return Outcome::Kind::Failed;
    }
    Outcome::Kind kind = Outcome::Kind::Failed;
    for (;;)
    {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
        {
            code = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            {
                code = message->data.result;
                done = true;
            }
        if (done)
        {
            kind = code == CURLE_OK ? Outcome::Kind::Answered : Outcome::Kind::Failed;
            break;
        }
        if (cancel.Cancelled())
        {
            kind = Outcome::Kind::Cancelled;
            break;
        }
        if (abandon && abandon())
        {
            kind = Outcome::Kind::Abandoned;
            break;
        }
        // Woken at once by a cancel, else at the next socket event or 50 ms on.
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // Leaving the loop mid-transfer closes that connection, whatever its phase.
    curl_multi_remove_handle(multi, easy);
    return kind;
}

constexpr int kMostRedirects = 10;

// Sends plan on loop and follows its redirects: at most ten; a 303 (and a 301 or 302 of a POST)
// asks again with a GET, 307 and 308 keep the method and body; a fragment is never sent;
// Authorization and Cookie go only to the origin the caller named; https is never left for http.
Outcome Transfer(Loop& loop, Plan plan, const KelvoHTTPBounds& bounds, Watch& watch, KelvoHTTPCancel& cancel)
{
    const std::optional<Target> start = ReadTarget(plan.url);
    const std::string origin = start ? start->origin : std::string();
    plan.https_only = start && start->scheme == "https";
    watch.easy = loop.easy.get();
    watch.max_bytes = bounds.max_bytes;
    // What the body may cost on the wire: twice its bound (chunk framing, a body sent as it is
    // while the bound counts it decoded) and a head of the largest size libcurl takes.
    watch.max_raw = bounds.max_bytes > (UINT64_MAX - (1u << 20)) / 2 ? UINT64_MAX : bounds.max_bytes * 2 + (1u << 20);
    const long connect_ms = ConnectMilliseconds(bounds);
    Outcome outcome;
    if (!cancel.Attach(loop.multi.get()))
    {
        outcome.kind = Outcome::Kind::Cancelled;
        return outcome;
    }
    struct DetachGuard
    {
        KelvoHTTPCancel& cancel;
        ~DetachGuard() { cancel.Detach(); }
    } detach{cancel};
    for (int hop = 0;; ++hop)
    {
        HeaderList headers;
        for (const auto& [name, value] : plan.headers)
        {
            const std::string line = name + ": " + value;
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (!grown)
                throw std::bad_alloc();
            (void)headers.release();
            headers.reset(grown);
        }
        char error_text[CURL_ERROR_SIZE] = {};
        watch.NewHop();
        Configure(loop.easy.get(), plan, bounds, connect_ms, watch, headers.get(), error_text);
        CURLcode code = CURLE_OK;
        outcome.kind = RunHop(loop, cancel, bounds.abandon, code);
        if (watch.refused)
            outcome.kind = Outcome::Kind::Refused;
        if (outcome.kind == Outcome::Kind::Failed)
            outcome.reason = Why(code, error_text, watch, bounds, connect_ms);
        if (outcome.kind != Outcome::Kind::Answered)
            return outcome;
        outcome.status = watch.status;
        outcome.status_reason = watch.reason;
        char* location = nullptr;
        curl_easy_getinfo(loop.easy.get(), CURLINFO_REDIRECT_URL, &location);
        if (!watch.Followable() || !location)
            return outcome;
        if (hop == kMostRedirects)
        {
            outcome.kind = Outcome::Kind::Failed;
            outcome.reason = "It was redirected more than " + std::to_string(kMostRedirects) + " times.";
            return outcome;
        }
        const std::optional<Target> next = ReadTarget(location);
        if (!next || (next->scheme != "http" && next->scheme != "https"))
        {
            outcome.kind = Outcome::Kind::Failed;
            outcome.reason = "A redirect to '" + KelvoHTTP::StripQuery(location) + "' was refused: it is no http or https address.";
            return outcome;
        }
        if (plan.https_only && next->scheme != "https")
        {
            outcome.kind = Outcome::Kind::Failed;
            outcome.reason = "A redirect from https to http was refused: '" + KelvoHTTP::StripQuery(next->url) + "'.";
            return outcome;
        }
        plan.url = next->url;
        if (next->origin != origin)
            std::erase_if(plan.headers, [](const auto& header) {
                return SameName(header.first, "Authorization") || SameName(header.first, "Cookie");
            });
        const bool to_get = (watch.status == 303 && plan.method != "HEAD") ||
                            ((watch.status == 301 || watch.status == 302) && plan.method == "POST");
        if (to_get)
        {
            plan.method = "GET";
            plan.has_body = false;
            plan.body.clear();
            std::erase_if(plan.headers, [](const auto& header) {
                return SameName(header.first, "Content-Type") || SameName(header.first, "Content-Encoding");
            });
        }
    }
}

} // namespace

void KelvoHTTPCancel::Cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Wakes the request's loop, which sees the flag and ends its transfer; the multi handle stays
    // valid because Detach takes this lock before the loop lets it go.
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool KelvoHTTPCancel::Cancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool KelvoHTTPCancel::Attach(void* multi)
{
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    multi_ = multi;
    return true;
}

void KelvoHTTPCancel::Detach()
{
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
}

namespace KelvoHTTP
{
void StartUp()
{
    EnsureCurl();
}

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
    g_DefaultStall = read_sec;
}

namespace
{
KelvoHTTPBounds DefaultBounds()
{
    KelvoHTTPBounds bounds;
    std::lock_guard lock(g_SettingsMutex);
    bounds.stall = std::chrono::seconds(g_DefaultStall);
    return bounds;
}
} // namespace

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
    SchemeOf(uri);
    auto fail = [&](int status) {
        if (callbacks.on_json)
            callbacks.on_json(json(), status);
        else if (callbacks.on_raw)
            callbacks.on_raw(nullptr, 0, status);
    };

    Plan plan;
    plan.url = FullURL(uri, path);
    plan.method = method;
    plan.compress = compress;
    plan.headers.assign(headers.begin(), headers.end());
    if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE")
    {
        plan.has_body = true;
        plan.body = data;
        // Without a type of its own, a body goes without one (not as a form).
        plan.headers.emplace_back("Content-Type", content_type);
        // A DELETE's body always goes as it is.
        if (compress && method != "DELETE")
        {
            std::optional<std::string> packed = Gzip(data);
            if (!packed)
            {
                Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. Its body could not be compressed.",
                    uri.c_str(), logged_path.c_str());
                fail(0);
                return true;
            }
            plan.headers.emplace_back("Content-Encoding", "gzip");
            plan.body = std::move(*packed);
        }
        // The body goes at once, not after a wait for the peer's leave to send it.
        plan.headers.emplace_back("Expect", "");
    }

    const KelvoHTTPBounds default_bounds = DefaultBounds();
    const KelvoHTTPBounds& bounds = callbacks.bounds ? *callbacks.bounds : default_bounds;
    const std::shared_ptr<KelvoHTTPCancel> cancel =
        callbacks.cancel ? callbacks.cancel : std::make_shared<KelvoHTTPCancel>();
    if (cancel->Cancelled())
        return true; // abandoned before it was sent
    std::string body;
    Watch watch;
    watch.take = [&body](const char* piece, size_t length) {
        body.append(piece, length);
        return true;
    };
    std::unique_ptr<Loop> loop = Loop::Make();
    const Outcome outcome = Transfer(*loop, std::move(plan), bounds, watch, *cancel);
    switch (outcome.kind)
    {
    case Outcome::Kind::Answered:
        break;
    case Outcome::Kind::Failed:
    case Outcome::Kind::Refused:
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", uri.c_str(), logged_path.c_str(),
            outcome.reason.c_str());
        fail(0);
        return true;
    case Outcome::Kind::Abandoned:
        Log(KelvoLog::Error, "HTTP Request abandoned: '%s%s'.", uri.c_str(), logged_path.c_str());
        return true;
    case Outcome::Kind::Cancelled:
        Log(KelvoLog::Debug, "HTTP Request abandoned: '%s%s'.", uri.c_str(), logged_path.c_str());
        return true;
    }
    const int status = static_cast<int>(outcome.status);
    if (status >= 200 && status <= 299)
    {
        if (callbacks.on_json)
            callbacks.on_json(ParseJSON(body), status);
        else if (callbacks.on_raw)
            callbacks.on_raw(body.data(), body.size(), status);
        return true;
    }
    Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. Status %d. Reason: %s - %s.", uri.c_str(),
        logged_path.c_str(), status, outcome.status_reason.c_str(), body.c_str());
    fail(status);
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
    g_DownloadBusy.exchange(true);
    struct BusyGuard
    {
        ~BusyGuard() { g_DownloadBusy.exchange(false); }
    } busy;
    const std::string logged_path = StripQuery(path);
    std::unique_ptr<Loop> own;
    Loop* loop = nullptr;
    std::string base = host;
    if (private_client)
    {
        SchemeOf(host);
        own = Loop::Make();
        loop = own.get();
    }
    else
    {
        std::lock_guard lock(g_SharedMutex);
        if (!g_SharedDownload)
        {
            SchemeOf(host);
            g_SharedDownload = Loop::Make();
            g_SharedDownload->base = host;
        }
        // The shared loop keeps its first host until it is released.
        loop = g_SharedDownload.get();
        base = loop->base;
    }
    const std::filesystem::path target(destination);
    std::error_code folder_error;
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), folder_error);
    // The body goes to a temporary name and becomes the file only once all of it is on disk: a
    // failed or cut download never leaves a file that looks complete. Made anew: a link or file
    // left at that name is removed, and the name is opened only if nothing took it since.
    const std::string temporary = destination + ".download";
    std::filesystem::remove(temporary, folder_error);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Cannot write '%s': %s.", base.c_str(),
            logged_path.c_str(), temporary.c_str(), std::strerror(errno));
        if (on_done)
            on_done(false);
        return;
    }
    bool written = true;
    Watch watch;
    watch.take = [&](const char* data, size_t length) {
        while (length > 0)
        {
            const ssize_t n = ::write(fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                // A full disk ends the transfer at once instead of reading the rest for nothing.
                written = false;
                return false;
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    };
    watch.on_progress = on_progress;
    Plan plan;
    plan.url = FullURL(base, path);
    plan.method = "GET";
    plan.compress = true;
    plan.download = true;
    const KelvoHTTPBounds default_bounds = DefaultBounds();
    const KelvoHTTPBounds& in_force = bounds ? *bounds : default_bounds;
    KelvoHTTPCancel cancel;
    Outcome outcome;
    try
    {
        outcome = Transfer(*loop, std::move(plan), in_force, watch, cancel);
    }
    catch (...)
    {
        ::close(fd);
        std::filesystem::remove(temporary, folder_error);
        throw;
    }
    if (::close(fd) != 0)
        written = false;
    auto fail = [&] {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (on_done)
            on_done(false);
    };
    switch (outcome.kind)
    {
    case Outcome::Kind::Answered:
        break;
    case Outcome::Kind::Failed:
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. %s", base.c_str(), logged_path.c_str(),
            outcome.reason.c_str());
        fail();
        return;
    case Outcome::Kind::Refused:
        if (!written)
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not write '%s'.", base.c_str(),
                logged_path.c_str(), temporary.c_str());
        else
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. The download was cancelled.",
                base.c_str(), logged_path.c_str());
        fail();
        return;
    case Outcome::Kind::Abandoned:
        Log(KelvoLog::Error, "HTTP File Request abandoned: '%s%s'.", base.c_str(), logged_path.c_str());
        fail();
        return;
    case Outcome::Kind::Cancelled:
        Log(KelvoLog::Debug, "HTTP File Request abandoned: '%s%s'.", base.c_str(), logged_path.c_str());
        fail();
        return;
    }
    if (outcome.status != 200)
    {
        // The answer itself arrived, so the transfer's error code is 0, as the line has always said:
        // tools that read the log look for its whole text.
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Status %d. Reason: %s. Error code: %d.",
            base.c_str(), logged_path.c_str(), static_cast<int>(outcome.status), outcome.status_reason.c_str(), 0);
        fail();
        return;
    }
    if (!written)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not write '%s'.", base.c_str(),
            logged_path.c_str(), temporary.c_str());
        fail();
        return;
    }
    std::error_code rename_error;
    std::filesystem::rename(temporary, target, rename_error);
    if (rename_error)
    {
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not move it to '%s': %s.", base.c_str(),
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
    std::lock_guard lock(g_SharedMutex);
    g_SharedDownload.reset();
}
} // namespace KelvoHTTP
