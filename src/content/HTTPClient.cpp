// Outgoing HTTP and HTTPS requests through libcurl: certificate verification, refused control
// characters in headers and endpoints, bounds on every phase of a transfer, redirects followed
// hop by hop under rules that keep credentials to their origin, and query-free log lines.
#include "content/HTTPClient.h"

#include "foundation/Log.h"
#include "foundation/Utils.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;

namespace
{
std::mutex g_SettingsMutex;
std::string g_TrustedCAFile;
// The connect bound (name lookup and TLS handshake included) of a request whose bounds name none.
constexpr long kDefaultConnectMilliseconds = 3000;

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
// that a stop can wake it and end the transfer in any phase.
struct Loop
{
    Easy easy;
    Multi multi;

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

// What the shared downloads have in common: their host (the first one asked, kept until the
// release) and libcurl's share handle, through which they reuse name lookups and TLS sessions.
// Connections are not shared: libcurl does not let transfers on different threads share them.
// Each download holds its own reference, so a release never frees what a running one uses.
class SharedDownloads
{
public:
    explicit SharedDownloads(std::string base) : base_(std::move(base)), share_(curl_share_init())
    {
        if (!share_)
            throw std::runtime_error("The HTTP client could not be made.");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedDownloads::Lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedDownloads::Unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~SharedDownloads() { curl_share_cleanup(share_); }
    SharedDownloads(const SharedDownloads&) = delete;
    SharedDownloads& operator=(const SharedDownloads&) = delete;

    const std::string& Base() const { return base_; }
    CURLSH* Share() const { return share_; }

private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<SharedDownloads*>(user)->locks_[LockIndex(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<SharedDownloads*>(user)->locks_[LockIndex(data)].unlock();
    }
    static size_t LockIndex(curl_lock_data data)
    {
        return static_cast<size_t>(data) < CURL_LOCK_DATA_LAST ? static_cast<size_t>(data) : 0;
    }

    const std::string base_;
    CURLSH* const share_;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// The shared downloads' state, and how many downloads (shared or private) run now: a release
// waits for them all.
std::mutex g_SharedMutex;
std::condition_variable g_SharedIdle;
std::shared_ptr<SharedDownloads> g_Shared;
int g_DownloadsRunning = 0;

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

// An endpoint's bytes as they go in a request line: a space, a control byte and every byte past
// ASCII are percent-encoded, and so are '+', ',', ';' and '\'' (servers read them as the client
// always sent them: encoded); a '%' goes as it is, so an endpoint already encoded stays as it was.
std::string EncodeEndpoint(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '+' || c == ',' || c == ';' || c == '\'')
        {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
        else
            out += c;
    }
    return out;
}

// The endpoint as a log line names it: without its query, and cut (marked "...") where it is so
// long that what the line says after it would not fit in a line.
std::string LoggedPath(const std::string& path)
{
    constexpr size_t kMostLoggedBytes = 1024;
    std::string logged = KelvoHTTP::StripQuery(path);
    if (logged.size() <= kMostLoggedBytes)
        return logged;
    size_t cut = kMostLoggedBytes;
    while (cut > 0 && (static_cast<unsigned char>(logged[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 character
    logged.resize(cut);
    return logged + "...";
}

// libcurl sends no request whose request line and header lines pass 1 MiB.
constexpr size_t kMostRequestHeadBytes = 1 << 20;
constexpr const char* kRequestTooLarge =
    "The request is too large to send (its request line and header lines over 1 MB).";

// The URL of an endpoint at a target: the target as libcurl parses it with only its path and query
// set, so its scheme (plain http when it names none), user, host, zone and port are what it named,
// and no endpoint can name another host, port or user. The endpoint's path goes after the path the
// target carries (under '/' when it does not start with one), and its query after the target's own,
// joined by '&'; a fragment is never sent. The path and query follow the target's authority as
// libcurl formats it, as they are (libcurl's part setter would lower the hex of every escape, which
// a server that checks a signed address tells apart), and the whole is read back to hold it to
// everything the target named but its path and query. Empty, with `why` saying why, when there is
// no such URL.
std::string BuildURL(const std::string& target, const std::string& endpoint, std::string& why)
{
    why = "Its address names no host.";
    Url base(curl_url());
    Url built(curl_url());
    if (!base || !built)
        throw std::bad_alloc();
    const std::string full = (target.find("://") == std::string::npos ? "http://" : "") + target;
    if (curl_url_set(base.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    std::string prefix = UrlPart(base.get(), CURLUPART_PATH);
    if (prefix == "/")
        prefix.clear();
    std::string query = UrlPart(base.get(), CURLUPART_QUERY);
    if (curl_url_set(base.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK ||
        curl_url_set(base.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(base.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return {};
    std::string url = UrlPart(base.get(), CURLUPART_URL); // "scheme://user:password@host:port/"
    if (url.empty() || url.back() != '/')
        return {};
    url.pop_back();
    std::string_view rest(endpoint);
    rest = rest.substr(0, rest.find('#'));
    const size_t query_at = rest.find('?');
    std::string path = EncodeEndpoint(rest.substr(0, query_at));
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    url += prefix + path;
    if (query_at != std::string_view::npos)
    {
        const std::string own = EncodeEndpoint(rest.substr(query_at + 1));
        if (!query.empty() && !own.empty())
            query += '&';
        query += own;
    }
    if (query_at != std::string_view::npos || !query.empty())
        url += "?" + query;
    if (url.size() > kMostRequestHeadBytes)
    {
        why = kRequestTooLarge;
        return {};
    }
    if (curl_url_set(built.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    const CURLUPart kKept[] = {CURLUPART_SCHEME, CURLUPART_USER,   CURLUPART_PASSWORD,
                               CURLUPART_HOST,   CURLUPART_ZONEID, CURLUPART_PORT};
    for (const CURLUPart part : kKept)
        if (UrlPart(built.get(), part) != UrlPart(base.get(), part))
            return {};
    why.clear();
    return url;
}

// Where a request or a redirect leads, read as libcurl reads it: its fragment dropped (a fragment is
// never sent), its origin (scheme, host, zone and port) and user for the credential rule.
struct Target
{
    std::string url;
    std::string scheme;
    std::string origin;
    std::string user;
    std::string password;
};

// Reads text; a hop to the origin of `first` that names no user of its own goes with the user and
// password that origin was given (they never go to another origin).
std::optional<Target> ReadTarget(const std::string& text, const Target* first = nullptr)
{
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    Target target;
    target.scheme = ToLower(UrlPart(url.get(), CURLUPART_SCHEME));
    const std::string zone = UrlPart(url.get(), CURLUPART_ZONEID);
    target.origin = target.scheme + "://" + ToLower(UrlPart(url.get(), CURLUPART_HOST)) + (zone.empty() ? "" : "%" + zone) +
                    ":" + UrlPart(url.get(), CURLUPART_PORT);
    target.user = UrlPart(url.get(), CURLUPART_USER);
    target.password = UrlPart(url.get(), CURLUPART_PASSWORD);
    if (first && target.origin == first->origin && target.user.empty() && !first->user.empty())
    {
        if (curl_url_set(url.get(), CURLUPART_USER, first->user.c_str(), 0) != CURLUE_OK ||
            (!first->password.empty() &&
             curl_url_set(url.get(), CURLUPART_PASSWORD, first->password.c_str(), 0) != CURLUE_OK))
            return std::nullopt;
        target.user = first->user;
        target.password = first->password;
    }
    target.url = UrlPart(url.get(), CURLUPART_URL);
    return target;
}

// What one request sends on its next hop.
struct Plan
{
    std::string url;
    std::string no_url; // why there is no url
    std::string method;
    bool has_body = false;
    std::string body;
    // Headers sent as they are; one with an empty value goes with that empty value.
    std::vector<std::pair<std::string, std::string>> headers;
    // Headers libcurl would add by itself that this request goes without.
    std::vector<std::string> without;
    bool compress = false;  // answers may come compressed (and are decoded)
    bool download = false;  // larger receive buffers
    bool https_only = false; // started on https: no hop may leave it
    CURLSH* share = nullptr; // what this transfer shares with others (name lookups, TLS sessions)
};

bool SameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

bool StartsWithName(std::string_view line, std::string_view name)
{
    return line.size() > name.size() && line[name.size()] == ':' &&
           strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// The head an answer may send, its trailer lines included: more than any real answer sends, far
// less than would exhaust memory.
constexpr uint64_t kMostHeadBytes = 300 * 1024;
// Bytes that are neither head nor body (chunk lines, their extensions) an answer may send before
// its body has begun, and for each body byte after.
constexpr uint64_t kFramingAllowance = 1 << 20;
constexpr uint64_t kFramingPerBodyByte = 8;

// The pace of one request, its redirects included: bytes received and bytes the peer took of what
// was sent, since its first request went, sampled at most every 100 ms, so the request can be
// judged on its last window alone. A hop starts no window of its own: a chain of redirects that
// each come just inside the window still ends when a whole window passed below the floor.
class PaceWindow
{
public:
    using Clock = std::chrono::steady_clock;
    struct Moved
    {
        uint64_t received = 0;
        uint64_t sent = 0;
    };

    bool Started() const { return !samples_.empty(); }
    void Start() { samples_.emplace_back(Clock::now(), now_); }
    // A hop counts what its own transfer sends from nothing: what earlier hops sent stays counted.
    void NextHop() { sent_before_ = now_.sent; }
    void Received(uint64_t bytes) { now_.received += bytes; }
    // Whether a sample is due (one every 100 ms): the request is judged only then.
    bool Due() const { return !samples_.empty() && Clock::now() - samples_.back().first >= std::chrono::milliseconds(100); }
    // What the peer has taken of what this hop sent so far (the count never shrinks).
    void Sent(uint64_t hop_total) { now_.sent = std::max(now_.sent, sent_before_ + hop_total); }
    // What moved over the last `window`; nothing while the request has not run that long since its
    // first request went.
    std::optional<Moved> Over(std::chrono::milliseconds window)
    {
        if (samples_.empty())
            return std::nullopt;
        const Clock::time_point now = Clock::now();
        if (now - samples_.back().first < std::chrono::milliseconds(100))
            return std::nullopt; // judged at the next sample
        samples_.emplace_back(now, now_);
        if (now - samples_.front().first < window)
            return std::nullopt;
        // The front becomes the last sample taken at or before the window's start.
        while (samples_.size() > 1 && samples_[1].first <= now - window)
            samples_.pop_front();
        const Moved& then = samples_.front().second;
        return Moved{now_.received - then.received, now_.sent - then.sent};
    }

private:
    std::deque<std::pair<Clock::time_point, Moved>> samples_;
    Moved now_;
    uint64_t sent_before_ = 0;
};

// What a request learns as it runs: the answer's status line and head, the bytes taken against
// the byte bound, and its pace.
struct Watch
{
    CURL* easy = nullptr;
    uint64_t max_bytes = 0;
    bool decodes = false; // libcurl decodes a compressed body before it is taken
    bool no_body = false; // a HEAD request
    // Takes a piece of a final answer's body; false refuses it (a full disk, a cancelled download).
    std::function<bool(const char*, size_t)> take;
    std::function<bool(uint64_t, uint64_t)> on_progress;

    long status = 0;
    std::string reason;
    bool head_done = false;
    uint64_t head_bytes = 0; // header and trailer lines of this hop
    uint64_t declared = 0;   // its Content-Length
    bool has_length = false;
    bool encoded = false;    // a Content-Encoding other than identity
    bool chunked = false;
    uint64_t taken = 0;
    // The body's bytes as they came, framing included (chunk lines, a compressed body): a peer that
    // sends what never becomes body (an endless chunk extension) is still bounded.
    uint64_t data_in = 0;
    PaceWindow pace;
    bool request_sent = false; // this hop's request head went out
    uint64_t upload_size = 0;  // the body this hop sends
    // The connection's socket, to learn how much of what was sent the peer has taken.
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool too_large = false;
    bool framing_too_large = false;
    bool head_too_large = false;
    bool refused = false;
    std::string slow; // why the pace floor ended the hop

    void NewHop()
    {
        status = 0;
        reason.clear();
        head_done = false;
        head_bytes = 0;
        taken = 0;
        data_in = 0;
        request_sent = false;
        upload_size = 0;
        pace.NextHop();
        NewHead();
    }
    void NewHead()
    {
        declared = 0;
        has_length = false;
        encoded = false;
        chunked = false;
    }
    // A redirect's own body is counted against the bound but is none of the answer.
    bool Followable() const { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }
    // A length the answer declares that passes the bound refuses it before its body, when that
    // length is what would be counted: its body is not decoded on the way.
    bool DeclaredTooLarge() const
    {
        return has_length && !chunked && !no_body && declared > max_bytes && !(encoded && decodes) && status >= 200;
    }
};

// Reads one line of the head (the status line, a header, the blank line that ends it) or, after
// the body, a trailer line: every one counts against the head bound.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    Watch& watch = *static_cast<Watch*>(user);
    const size_t length = size * count;
    watch.head_bytes += length;
    if (watch.head_bytes > kMostHeadBytes)
    {
        watch.head_too_large = true;
        return 0;
    }
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0)
    {
        // "HTTP/1.1 404 Not Found": the reason phrase is what follows the code.
        const size_t code = line.find(' ');
        const size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
        watch.reason.assign(phrase == std::string_view::npos ? std::string_view() : line.substr(phrase + 1));
        watch.head_done = false;
        watch.NewHead();
        long status = 0;
        curl_easy_getinfo(watch.easy, CURLINFO_RESPONSE_CODE, &status);
        watch.status = status;
        return length;
    }
    if (line.empty())
    {
        watch.head_done = true;
        if (watch.DeclaredTooLarge())
        {
            watch.too_large = true;
            return 0;
        }
        return length;
    }
    if (watch.head_done)
        return length; // a trailer line
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    if (StartsWithName(line, "Content-Length"))
    {
        const std::string digits(value);
        char* end = nullptr;
        errno = 0;
        const unsigned long long declared = std::strtoull(digits.c_str(), &end, 10);
        watch.has_length = !digits.empty() && end && *end == '\0' && errno == 0 && digits.front() != '-';
        watch.declared = watch.has_length ? declared : 0;
    }
    else if (StartsWithName(line, "Content-Encoding"))
        watch.encoded = !value.empty() && !(value.size() == 8 && strncasecmp(value.data(), "identity", 8) == 0);
    else if (StartsWithName(line, "Transfer-Encoding"))
        watch.chunked = true;
    return length;
}

int OnRawData(CURL*, curl_infotype type, char*, size_t size, void* user)
{
    Watch& watch = *static_cast<Watch*>(user);
    switch (type)
    {
    case CURLINFO_HEADER_OUT:
        // The request's pace is judged from the moment its first hop's request went.
        watch.request_sent = true;
        if (!watch.pace.Started())
            watch.pace.Start();
        break;
    case CURLINFO_HEADER_IN:
        watch.pace.Received(size);
        break;
    case CURLINFO_DATA_IN:
    {
        watch.pace.Received(size);
        watch.data_in += size;
        const uint64_t framing = watch.data_in - std::min(watch.data_in, watch.taken);
        if (framing > kFramingAllowance + watch.taken * kFramingPerBodyByte)
            watch.framing_too_large = true;
        break;
    }
    default:
        break;
    }
    return 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    Watch& watch = *static_cast<Watch*>(user);
    const size_t length = size * count;
    if (watch.framing_too_large)
        return 0;
    if (watch.too_large || length > watch.max_bytes - watch.taken)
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

int OnProgress(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t, curl_off_t)
{
    Watch& watch = *static_cast<Watch*>(user);
    if (watch.too_large || watch.framing_too_large)
        return 1;
    if (watch.on_progress && watch.status == 200 && download_now > 0 &&
        !watch.on_progress(static_cast<uint64_t>(download_now),
                           download_total <= 0 ? 1 : static_cast<uint64_t>(download_total)))
    {
        watch.refused = true;
        return 1;
    }
    return 0;
}

// The connect bound of a request: its own, else the default.
long ConnectMilliseconds(const KelvoHTTPBounds& bounds)
{
    return bounds.connect.count() > 0 ? static_cast<long>(bounds.connect.count()) : kDefaultConnectMilliseconds;
}

// Records the socket of a new connection (a redirect on the same connection keeps it). It is read
// only while a transfer runs, when its connection is open.
int OnSocket(void* user, curl_socket_t socket, curlsocktype)
{
    static_cast<Watch*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

// What the peer has taken of what this hop sent: what libcurl handed to the socket less what still
// waits in its send queue (a peer that reads slowly still moves bytes while the queue drains).
uint64_t TakenByPeer(const Watch& watch)
{
    curl_off_t handed = 0;
    curl_easy_getinfo(watch.easy, CURLINFO_SIZE_UPLOAD_T, &handed);
    int queued = 0;
    if (watch.socket == CURL_SOCKET_BAD || ::ioctl(watch.socket, SIOCOUTQ, &queued) != 0 || queued < 0)
        queued = 0;
    const auto sent = static_cast<uint64_t>(std::max<curl_off_t>(handed, 0));
    return sent - std::min<uint64_t>(sent, static_cast<uint64_t>(queued));
}

// Why the pace floor ends a request now (empty while it holds): fewer than floor × window bytes
// moved either way over the last window, judged once the request has run that long since its first
// hop's request went (a redirect starts no window of its own).
std::string PaceBroken(Watch& watch, const KelvoHTTPBounds& bounds)
{
    const std::chrono::milliseconds window = std::max(bounds.stall, std::chrono::milliseconds(1));
    if (!watch.pace.Due())
        return {};
    const uint64_t taken_by_peer = TakenByPeer(watch);
    watch.pace.Sent(taken_by_peer);
    const std::optional<PaceWindow::Moved> moved = watch.pace.Over(window);
    const uint64_t floor = bounds.min_bytes_per_second;
    const auto window_ms = static_cast<uint64_t>(window.count());
    // Saturating floor × window; silence always breaks it, whatever the floor.
    const uint64_t needed =
        std::max<uint64_t>(1, floor > UINT64_MAX / window_ms ? UINT64_MAX / 1000 : floor * window_ms / 1000);
    if (!moved || moved->received + moved->sent >= needed)
        return {};
    char text[160];
    const long seconds = static_cast<long>((window_ms + 999) / 1000);
    if (taken_by_peer < watch.upload_size)
        // Its body is still going out: the peer takes it too slowly (nothing was to arrive yet).
        std::snprintf(text, sizeof(text),
                      "Its body was taken too slowly: less than %llu bytes a second over the last %ld seconds.",
                      static_cast<unsigned long long>(floor), seconds);
    else if (moved->received == 0)
        std::snprintf(text, sizeof(text), "Nothing arrived for %.1f seconds.", static_cast<double>(window_ms) / 1000.0);
    else
        std::snprintf(text, sizeof(text), "It arrived too slowly: less than %llu bytes a second over the last %ld seconds.",
                      static_cast<unsigned long long>(floor), seconds);
    return text;
}

// Readies the easy handle for one hop of plan under bounds.
void Configure(CURL* easy, const Plan& plan, long connect_ms, Watch& watch, curl_slist* headers, char* error_text)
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
    // Every request goes straight to its host: proxy variables in the environment are not read.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Redirects are followed hop by hop by Transfer, under the rules given there.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Time-outs by signal would reach the programs' own handlers; no SIGPIPE either.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A name lookup that has not answered is let go, not waited for, when its transfer ends (by the
    // connect bound or a stop).
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    // The connect time-out covers name lookup, TCP and the TLS handshake.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(connect_ms, 1L));
    if (plan.share)
        curl_easy_setopt(easy, CURLOPT_SHARE, plan.share);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty())
    {
        // The configured file is the only store: the system's folder of authorities is not read.
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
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
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &watch);
    // Every byte as it moves, before chunks are taken apart, for the framing bound and the pace.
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

// The header lines of a hop: "Name: value", "Name;" for an empty value (libcurl's form for one
// that is sent), "Name:" for one of libcurl's own that is not.
HeaderList HeaderLines(const Plan& plan)
{
    HeaderList list;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown)
            throw std::bad_alloc();
        (void)list.release();
        list.reset(grown);
    };
    for (const auto& [name, value] : plan.headers)
        append(value.empty() ? name + ";" : name + ": " + value);
    for (const std::string& name : plan.without)
        append(name + ":");
    return list;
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
    if (!watch.slow.empty())
        return watch.slow;
    if (watch.head_too_large)
        return "Its head is too large (header and trailer lines over " + std::to_string(kMostHeadBytes / 1024) +
               " KB).";
    if (watch.framing_too_large)
        return "Its body's framing is too large: " + std::to_string(watch.data_in - std::min(watch.data_in, watch.taken)) +
               " bytes of chunk lines and encoding for " + std::to_string(watch.taken) + " bytes of body.";
    if (watch.too_large)
        return "The answer is larger than the " + std::to_string(bounds.max_bytes) + " bytes allowed.";
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    char text[256];
    switch (code)
    {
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
        char* url = nullptr;
        curl_easy_getinfo(watch.easy, CURLINFO_EFFECTIVE_URL, &url);
        const bool tls = url && std::strncmp(url, "https:", 6) == 0;
        // Only the connect bound is libcurl's own: the pace floor is counted here.
        std::snprintf(text, sizeof(text), "The connection%s was not made within %.1f seconds.",
                      tls ? " (TLS handshake included)" : "", static_cast<double>(connect_ms) / 1000.0);
        return text;
    }
    default:
        break;
    }
    // libcurl refuses a request whose head it cannot hold before sending it, and a header line of
    // an answer over 100 KB (as if out of memory), headers over 300 KB and an over-long chunk-size
    // line at once.
    if (code == CURLE_OUT_OF_MEMORY && !watch.request_sent)
        return kRequestTooLarge;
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
Outcome::Kind RunHop(Loop& loop, Watch& watch, const KelvoHTTPBounds& bounds, KelvoHTTPCancel& cancel, CURLcode& code)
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
        if (bounds.abandon && bounds.abandon())
        {
            kind = Outcome::Kind::Abandoned;
            break;
        }
        watch.slow = PaceBroken(watch, bounds);
        if (!watch.slow.empty())
            break;
        // Woken at once by a cancel, else at the next socket event or 50 ms on.
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // Leaving the loop mid-transfer closes that connection, whatever its phase.
    curl_multi_remove_handle(multi, easy);
    return kind;
}

// The line of an abandoned request: an Error when its bounds' abandon ended it, Debug when the
// caller's own cancel did.
void LogAbandoned(Outcome::Kind kind, const char* what, const std::string& base, const std::string& path)
{
    Log(kind == Outcome::Kind::Abandoned ? KelvoLog::Error : KelvoLog::Debug, "%s abandoned: '%s%s'.", what,
        base.c_str(), path.c_str());
}

constexpr int kMostRedirects = 10;

// Sends plan on loop and follows its redirects: at most ten; a 303 (and a 301 or 302 of a POST)
// asks again with a GET, 307 and 308 keep the method and body; a fragment is never sent;
// Authorization and Cookie, and the user the caller's address named, go only to the origin the
// caller named; https is never left for http. The request's bounds hold over all of its hops.
Outcome Transfer(Loop& loop, Plan plan, const KelvoHTTPBounds& bounds, Watch& watch, KelvoHTTPCancel& cancel)
{
    Outcome outcome;
    const std::optional<Target> start = ReadTarget(plan.url);
    if (!start)
    {
        outcome.reason = plan.no_url.empty() ? "Its address names no host." : plan.no_url;
        return outcome;
    }
    const std::string origin = start->origin;
    plan.https_only = start->scheme == "https";
    watch.easy = loop.easy.get();
    watch.max_bytes = bounds.max_bytes;
    const long connect_ms = ConnectMilliseconds(bounds);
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
        const HeaderList headers = HeaderLines(plan);
        char error_text[CURL_ERROR_SIZE] = {};
        watch.NewHop();
        watch.decodes = plan.compress;
        watch.no_body = plan.method == "HEAD";
        watch.upload_size = plan.has_body ? plan.body.size() : 0;
        Configure(loop.easy.get(), plan, connect_ms, watch, headers.get(), error_text);
        CURLcode code = CURLE_OK;
        outcome.kind = RunHop(loop, watch, bounds, cancel, code);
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
        const std::optional<Target> next = ReadTarget(location, &*start);
        if (!next || (next->scheme != "http" && next->scheme != "https"))
        {
            outcome.kind = Outcome::Kind::Failed;
            outcome.reason = "A redirect to '" + KelvoHTTP::LoggedAddress(location) + "' was refused: it is no http or https address.";
            return outcome;
        }
        if (plan.https_only && next->scheme != "https")
        {
            outcome.kind = Outcome::Kind::Failed;
            outcome.reason = "A redirect from https to http was refused: '" + KelvoHTTP::LoggedAddress(next->url) + "'.";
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

std::string LoggedAddress(const std::string& address)
{
    // The user and password of an address are its credentials: a log line names the address
    // without them (everything up to the last '@' before the authority ends), and without its query.
    std::string logged = address;
    const size_t scheme = logged.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(logged.find('/', start), logged.size());
    const size_t at = logged.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end)
        logged.erase(start, at + 1 - start);
    return StripQuery(logged);
}

void SetTrustedCAFile(const std::string& path)
{
    std::lock_guard lock(g_SettingsMutex);
    g_TrustedCAFile = path;
}

bool DoRequest(const KelvoHTTPCallbacks& callbacks, const std::string& uri, const std::string& endpoint,
               const std::string& method, const std::string& data, const std::string& content_type,
               const KelvoHTTPHeaders& headers, bool compress)
{
    const std::string path = endpoint.empty() ? "/" : endpoint;
    const std::string logged_path = LoggedPath(path);
    const std::string logged_uri = LoggedAddress(uri);
    // A line break in a header or in the request line would let the caller add requests of its own;
    // a header without a name is no header.
    bool bad_header = HasControlBreak(uri) || HasControlBreak(path) || HasControlBreak(content_type);
    for (const auto& [name, value] : headers)
        bad_header = bad_header || name.empty() || HasControlBreak(name) || HasControlBreak(value);
    if (bad_header)
    {
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s' - Invalid Header or Endpoint.", logged_uri.c_str(),
            logged_path.c_str());
        return false;
    }
    static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    {
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s' - Invalid Method: %s.", logged_uri.c_str(),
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
    plan.url = BuildURL(uri, path, plan.no_url);
    plan.method = method;
    plan.compress = compress;
    plan.headers.assign(headers.begin(), headers.end());
    if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE")
    {
        plan.has_body = true;
        plan.body = data;
        // Without a type of its own, a body goes without one (not as a form).
        if (content_type.empty())
            plan.without.emplace_back("Content-Type");
        else
            plan.headers.emplace_back("Content-Type", content_type);
        // A DELETE's body always goes as it is.
        if (compress && method != "DELETE")
        {
            std::optional<std::string> packed = Gzip(data);
            if (!packed)
            {
                Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. Its body could not be compressed.",
                    logged_uri.c_str(), logged_path.c_str());
                fail(0);
                return true;
            }
            plan.headers.emplace_back("Content-Encoding", "gzip");
            plan.body = std::move(*packed);
        }
        // The body goes at once, not after a wait for the peer's leave to send it.
        plan.without.emplace_back("Expect");
    }

    const KelvoHTTPBounds default_bounds;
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
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", logged_uri.c_str(), logged_path.c_str(),
            outcome.reason.c_str());
        fail(0);
        return true;
    case Outcome::Kind::Abandoned:
    case Outcome::Kind::Cancelled:
        LogAbandoned(outcome.kind, "HTTP Request", logged_uri, logged_path);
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
    Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. Status %d. Reason: %s - %s.", logged_uri.c_str(),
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
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", LoggedAddress(uri).c_str(), LoggedPath(endpoint).c_str(),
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

namespace
{
// A download's hold on what downloads share: it counts as running (a release waits for it) and
// keeps the shared state it uses alive until it ends, whatever a release does meanwhile.
class DownloadLease
{
public:
    DownloadLease(const std::string& host, bool private_client)
    {
        std::lock_guard lock(g_SharedMutex);
        if (private_client || !g_Shared)
            SchemeOf(host);
        if (!private_client)
        {
            // The shared downloads keep their first host until they are released.
            if (!g_Shared)
                g_Shared = std::make_shared<SharedDownloads>(host);
            shared_ = g_Shared;
        }
        ++g_DownloadsRunning;
    }
    ~DownloadLease()
    {
        {
            std::lock_guard lock(g_SharedMutex);
            --g_DownloadsRunning;
        }
        g_SharedIdle.notify_all();
    }
    DownloadLease(const DownloadLease&) = delete;
    DownloadLease& operator=(const DownloadLease&) = delete;

    const std::string& Base(const std::string& host) const { return shared_ ? shared_->Base() : host; }
    CURLSH* Share() const { return shared_ ? shared_->Share() : nullptr; }

private:
    std::shared_ptr<SharedDownloads> shared_;
};

// Downloads base + path into destination (see GetFile); true when the whole body is there. Every
// failure is logged here.
bool Download(const std::string& base, const std::string& path, const std::string& destination,
              const std::function<bool(uint64_t, uint64_t)>& on_progress, CURLSH* share,
              const KelvoHTTPBounds* bounds)
{
    const std::string logged_path = LoggedPath(path);
    const std::string logged_base = LoggedAddress(base);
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
        Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Cannot write '%s': %s.", logged_base.c_str(),
            logged_path.c_str(), temporary.c_str(), std::strerror(errno));
        return false;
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
    plan.url = BuildURL(base, path, plan.no_url);
    plan.method = "GET";
    plan.compress = true;
    plan.download = true;
    plan.share = share;
    const KelvoHTTPBounds default_bounds;
    const KelvoHTTPBounds& in_force = bounds ? *bounds : default_bounds;
    KelvoHTTPCancel cancel;
    Outcome outcome;
    try
    {
        std::unique_ptr<Loop> loop = Loop::Make();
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
    const bool ok = [&] {
        switch (outcome.kind)
        {
        case Outcome::Kind::Answered:
            break;
        case Outcome::Kind::Failed:
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. %s", logged_base.c_str(), logged_path.c_str(),
                outcome.reason.c_str());
            return false;
        case Outcome::Kind::Refused:
            if (!written)
                break; // said below
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. The download was cancelled.", logged_base.c_str(),
                logged_path.c_str());
            return false;
        case Outcome::Kind::Abandoned:
        case Outcome::Kind::Cancelled:
            LogAbandoned(outcome.kind, "HTTP File Request", logged_base, logged_path);
            return false;
        }
        if (outcome.kind == Outcome::Kind::Answered && outcome.status != 200)
        {
            // The answer itself arrived, so the transfer's error code is 0, as the line has always
            // said: tools that read the log look for its whole text.
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Status %d. Reason: %s. Error code: %d.",
                logged_base.c_str(), logged_path.c_str(), static_cast<int>(outcome.status), outcome.status_reason.c_str(), 0);
            return false;
        }
        if (!written)
        {
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not write '%s'.", logged_base.c_str(),
                logged_path.c_str(), temporary.c_str());
            return false;
        }
        std::error_code rename_error;
        std::filesystem::rename(temporary, target, rename_error);
        if (rename_error)
        {
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. Could not move it to '%s': %s.",
                logged_base.c_str(), logged_path.c_str(), destination.c_str(), rename_error.message().c_str());
            return false;
        }
        return true;
    }();
    if (!ok)
    {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return ok;
}
} // namespace

void GetFile(const std::string& host, const std::string& path, const std::string& destination,
             std::function<void(bool)> on_done, std::function<bool(uint64_t, uint64_t)> on_progress,
             bool private_client, const KelvoHTTPBounds* bounds)
{
    bool ok = false;
    {
        const DownloadLease lease(host, private_client);
        ok = Download(lease.Base(host), path, destination, on_progress, lease.Share(), bounds);
    }
    // Told once the download no longer counts as running, so on_done may release the shared state.
    if (on_done)
        on_done(ok);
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
            Log(KelvoLog::Error, "Failed to run HTTP File Request: '%s%s'. %s", LoggedAddress(host).c_str(),
                LoggedPath(path).c_str(), e.what());
            if (on_done)
                on_done(false);
        }
    }).detach();
}

void ReleaseSharedClient()
{
    std::unique_lock lock(g_SharedMutex);
    g_SharedIdle.wait(lock, [] { return g_DownloadsRunning == 0; });
    g_Shared.reset();
}
} // namespace KelvoHTTP
