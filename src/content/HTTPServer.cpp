// The HTTP file server: a few event loops (epoll) wait on every connection at once, so idle and
// half-sent connections hold no worker; request heads are read within a short time and within
// count and size limits, responses are written as the socket takes them, and files go out with
// sendfile for as long as the client keeps reading.
#include "content/HTTPServer.h"

#include "content/ConfinedFile.h"
#include "content/CutDownloads.h"
#include "content/Requirements.h"
#include "foundation/Log.h"
#include "foundation/MissingHook.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Bytes handed to the socket per sendfile call: large enough for throughput, small enough that one
// download never keeps the loop from the other connections for long.
constexpr size_t kSendPiece = 4194304;
constexpr size_t kReadPiece = 16384;
// Files up to this size are read into the response rather than sent with sendfile.
constexpr uint64_t kSmallFile = 65536;
// How often expired connections are looked for.
constexpr int kSweepMs = 100;
// The log lines a request causes count against its connection, like a game connection's. HTTP
// connections take ids with the top bit set, apart from the game transport's small handles.
constexpr uint32_t kHttpLogSources = 0x80000000u;
std::atomic<uint32_t> g_NextHttpLogSource{0};
// Files of this size or more cannot be announced to clients (sizes travel as 32 bits).
constexpr uint64_t kLargestFile = 4294967296ull;

std::mutex g_HeartbeatMutex;
std::function<void()> g_HeartbeatHandler = MissingHook<void()>{"KelvoHTTPServer.HeartbeatHandler"};

struct Request
{
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool HasParam(const std::string& key) const { return params.count(key) > 0; }
    std::string Param(const std::string& key) const
    {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    }
};

struct Response
{
    int status = 200;
    std::string content_type;
    std::string body;
    int file = -1; // a body read from this file instead (owned)
    uint64_t file_size = 0;
    // A body held once for every reader (a package file as its package listed it): sent from
    // where it lies, never copied per connection.
    std::shared_ptr<const std::string> shared_body;
    // What the body is, for the line that names a body cut short (empty: the request's path).
    std::string served;
    // The line that says why the request was refused (empty: none), written through the count of
    // the client's address.
    int refusal_level = KelvoLog::Warning;
    std::string refusal;
};

// Sets the response's refusal line, formatted like a log line's message.
void Refuse(Response& response, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Refuse(Response& response, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    response.refusal_level = level;
    response.refusal.assign(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0)
        std::vsnprintf(response.refusal.data(), response.refusal.size() + 1, format, again);
    va_end(again);
}

// A refused request's line, and whose request it was.
struct RefusedRequest
{
    int level = KelvoLog::Warning;
    std::string line;
    std::string address;
};

void WriteRefusals(uint64_t count, bool others, const RefusedRequest& latest)
{
    if (count == 1)
    {
        Log(latest.level, "%s", latest.line.c_str());
        return;
    }
    const std::string whom = "'" + latest.address + (others ? "' and other addresses" : "'");
    Log(latest.level, "HTTP Server: %llu more requests from %s were refused; the latest: %s",
        static_cast<unsigned long long>(count), whom.c_str(), latest.line.c_str());
}

const char* Reason(int status)
{
    switch (status)
    {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %XX escapes (and '+' as a blank in query texts); a broken escape stays as it is.
std::string DecodeURL(const std::string& text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0)
        {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        else if (c == '+' && plus_is_space)
            out += ' ';
        else
            out += c;
    }
    return out;
}

// The characters of a method or a header name.
bool IsToken(const std::string& text)
{
    if (text.empty())
        return false;
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (!std::isalnum(byte) && kMarks.find(c) == std::string_view::npos))
            return false;
    }
    return true;
}

// A header value (blanks around it already trimmed): no control character but the tab, so a NUL
// or a lone CR never reaches a handler or a log line.
bool IsFieldValue(const std::string& text)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

// A request target: visible ASCII characters only.
bool IsTargetText(const std::string& text)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            return false;
    }
    return true;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return text.size() >= length && std::equal(prefix, prefix + length, text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The path and query of a target in origin form ("/path?query") or absolute form
// ("http://host:port/path?query", which a server must take as well); empty when it is neither.
std::string OriginFormOf(const std::string& target)
{
    if (!target.empty() && target[0] == '/')
        return target;
    for (const char* scheme : {"http://", "https://"})
    {
        if (!StartsWithNoCase(target, scheme))
            continue;
        const size_t authority = std::strlen(scheme);
        const size_t end = target.find_first_of("/?", authority);
        if (end == authority)
            return {};
        if (end == std::string::npos)
            return "/";
        return target[end] == '/' ? target.substr(end) : "/" + target.substr(end);
    }
    return {};
}

bool EqualsNoCase(const std::string& a, const char* b)
{
    const size_t length = std::strlen(b);
    if (a.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

const char* ContentTypeOf(const std::string& path)
{
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".css", "text/css"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},  {".json", "application/json"},
        {".txt", "text/plain"},        {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},     {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},         {".wav", "audio/wav"},        {".mp4", "video/mp4"},
        {".webm", "video/webm"},       {".woff", "font/woff"},       {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},         {".wasm", "application/wasm"},
    };
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return "application/octet-stream";
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes)
        if (extension == ext)
            return type;
    return "application/octet-stream";
}

bool IsRefusedPackageFile(const std::string& relative)
{
    // A package's server scripts and its persistent data never leave the server.
    const size_t first = relative.find('/');
    if (first != std::string::npos && relative.compare(first + 1, 7, "Server/") == 0)
        return true;
    const size_t last = relative.rfind('/');
    const std::string name = last == std::string::npos ? relative : relative.substr(last + 1);
    return name == "PersistentData.toml";
}

// Opens a regular file of at most max_bytes for a response body, without blocking; false (and no
// descriptor) otherwise, with the reason in why (empty: nothing has that name). `stamp`, when
// given, receives the state of the opened file.
bool OpenBody(const std::string& path, const std::string& folder, uint64_t max_bytes, Response& response,
              std::string& why, KelvoFileStamp* stamp = nullptr)
{
    // A link that leads out of the file's folder is served as if it were not there; a FIFO or a
    // device in a file's place never holds the event loop.
    PersonFileState state;
    const int fd = OpenConfinedFile(path, folder, max_bytes, state, why);
    if (fd < 0)
        return false;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        why = "it is not a regular file";
        return false;
    }
    response.file = fd;
    response.file_size = static_cast<uint64_t>(info.st_size);
    if (stamp)
        *stamp = FileStampOf(info);
    return true;
}

// The size a file was listed with in the snapshot, if it is listed.
std::optional<uint64_t> ListedSizeOf(const KelvoRequirementsSnapshot& snapshot, bool assets,
                                     const std::string& relative)
{
    if (assets)
    {
        const auto found = snapshot.asset_files.find(relative);
        if (found != snapshot.asset_files.end() && found->second)
            return found->second->size;
    }
    const auto& paths = assets ? snapshot.lists.asset_paths : snapshot.lists.package_paths;
    const auto& sizes = assets ? snapshot.lists.asset_sizes : snapshot.lists.package_sizes;
    for (size_t i = 0; i < paths.size() && i < sizes.size(); ++i)
    {
        std::string path = paths[i];
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path == relative)
            return sizes[i];
    }
    return std::nullopt;
}

struct Connection
{
    int fd = -1;
    std::string address;
    bool writing = false;       // a response is being written (reads wait)
    bool waiting_write = false; // what epoll waits for on this socket
    bool peer_done = false;     // the peer has shut its sending side
    bool lingering = false;     // answered and shut for writing: what still comes is read and dropped
    size_t wanted = 0;          // bytes of c.in the request being read needs (head and body)
    std::string in;
    std::string out; // the response head and an in-memory body
    size_t out_sent = 0;
    size_t head_size = 0;                    // the response head's part of out
    std::shared_ptr<const std::string> body; // a shared body, sent after out
    size_t body_sent = 0;
    std::string served; // what the response carries, for the line of a cut
    int file = -1;
    off_t file_offset = 0;
    uint64_t file_left = 0;
    bool download = false;
    bool close_after = false;
    int requests = 0;
    uint32_t log_source = 0;
    Clock::time_point deadline;
};

// What the event loops share: the listening socket, the settings, the connection counts and the
// count of bodies cut short.
struct SharedState
{
    explicit SharedState(const KelvoHTTPServerOptions& settings)
        : options(settings), cuts(std::chrono::milliseconds(std::max(0, settings.cut_report_interval_ms))),
          refusals(std::chrono::milliseconds(std::max(0, settings.cut_report_interval_ms)), &WriteRefusals)
    {
    }
    KelvoHTTPServerOptions options;
    int listen_fd = -1;
    bool loading_mounted = false;
    std::string loading_folder;
    std::mutex mutex; // guards the counts below (taken at accept and close only)
    std::unordered_map<std::string, int> per_address;
    std::set<std::string> refused_addresses; // warned about until they drop below the cap
    int open_connections = 0;
    bool warned_global_cap = false;
    // Their own locks; what they still count is written when the server's state goes, after the
    // loops. A peer that opens a connection per request is counted by its address all the same.
    KelvoCutDownloads cuts;
    KelvoAddressLines<RefusedRequest> refusals;

    ~SharedState()
    {
        if (listen_fd >= 0)
            ::close(listen_fd);
    }
    // Binds and listens; the bound port, or -1 with the reason in bind_error.
    int Bind();
    std::string bind_error;
    // Counts a new connection from address; false (and a Warning once) when a cap refuses it.
    bool Admit(const std::string& address);
    void Release(const std::string& address);
};

// One event loop: its own epoll set and connections. Several loops share the listening socket, so
// downloads and small requests spread over a few cores.
class FileServer
{
public:
    explicit FileServer(SharedState& shared) : shared_(shared), options_(shared.options) {}
    ~FileServer();

    bool Init();
    void Run();
    void RequestStop()
    {
        stopping_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
    }

private:
    enum class Flushed
    {
        Done,
        Blocked,
        Closed
    };

    void Accept();
    void OnReadable(Connection& c);
    // Ends a connection after its last response: the writing side is shut at once (the client
    // reads the response to its end) and what the client still sends is read and dropped for a
    // short time, so closing never resets the connection before the client has read the status.
    void Linger(Connection& c);
    void Drain(Connection& c);
    // Answers the requests waiting in c.in one after the other, as far as the socket takes the
    // responses without blocking (a loop, so pipelined requests never deepen the stack).
    void Serve(Connection& c);
    // Takes one whole request from c.in and prepares its response (c.writing); nothing when the
    // request is not complete yet.
    void ProcessInput(Connection& c);
    Flushed Flush(Connection& c);
    void Respond(Connection& c, Response response, bool keep_alive, bool head_only);
    void RespondError(Connection& c, int status);
    void WaitFor(Connection& c, bool write);
    // Ends a connection. A response whose body was not all sent is counted as cut short, with why it
    // ended, since the client was told its whole length and holds less.
    void Close(Connection& c, const char* why = "the connection ended");
    // Counts a body of c cut short after `sent` of its `size` bytes (a line at once or later).
    void CountCut(const Connection& c, uint64_t sent, uint64_t size, const char* why);
    // Counts a refused request of c (its line at once or later).
    void CountRefusal(const Connection& c, int level, std::string line);
    void Sweep();
    void CloseAll();

    // Reads the request line and the header lines. 0 when the request is taken, else the status
    // that refuses it: 400 for what HTTP/1.1 does not allow (a malformed line, a NUL or another
    // control character in a header, lengths that disagree, a missing or repeated Host), 501 for
    // a method or a transfer coding the server does not implement.
    int ParseHead(const std::vector<std::string>& lines, Request& request, std::string& target,
                  uint64_t& content_length, bool& keep_alive);
    void Route(const Request& request, Response& response);
    void HandleFile(const Request& request, Response& response);
    void HandleLoading(const Request& request, Response& response);

    void ListenFor(bool on);

    SharedState& shared_;
    const KelvoHTTPServerOptions& options_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    bool accept_paused_ = false;
    Clock::time_point accept_resume_;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

int SharedState::Bind()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(options.port);
    if (const int status = ::getaddrinfo(options.ip.c_str(), port_text.c_str(), &hints, &found);
        status != 0 || found == nullptr)
    {
        bind_error = status != 0 ? ::gai_strerror(status) : "no address";
        return -1;
    }
    int port = -1;
    for (addrinfo* ai = found; ai != nullptr && listen_fd < 0; ai = ai->ai_next)
    {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
        {
            bind_error = std::strerror(errno);
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0)
        {
            bind_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listen_fd = fd;
    }
    ::freeaddrinfo(found);
    if (listen_fd < 0)
        return -1;

    if (!options.loading_screen.empty())
    {
        loading_folder = options.packages_folder + "/" + options.loading_screen;
        std::error_code error;
        if (!IsValidName(options.loading_screen))
            Log(KelvoLog::Warning, "Loading Screen '%s' is not a valid package folder name! It will not be served.",
                options.loading_screen.c_str());
        else if (std::filesystem::is_directory(loading_folder, error))
        {
            Log(KelvoLog::Debug, "Setting up Loading Screen '%s' at '/loading/'!", options.loading_screen.c_str());
            loading_mounted = true;
        }
    }
    return port;
}

bool SharedState::Admit(const std::string& address)
{
    std::lock_guard lock(mutex);
    int& count = per_address[address];
    if (count >= options.max_connections_per_address)
    {
        if (refused_addresses.insert(address).second)
            Log(KelvoLog::Warning,
                "HTTP Server: '%s' already holds %d connections; further ones are refused until some close.",
                address.c_str(), count);
        return false;
    }
    if (open_connections >= options.max_connections)
    {
        if (!warned_global_cap)
            Log(KelvoLog::Warning, "HTTP Server: %d connections are open; further ones are refused until some close.",
                open_connections);
        warned_global_cap = true;
        if (count == 0)
            per_address.erase(address);
        return false;
    }
    ++count;
    ++open_connections;
    return true;
}

void SharedState::Release(const std::string& address)
{
    std::lock_guard lock(mutex);
    int remaining = 0;
    auto count = per_address.find(address);
    if (count != per_address.end())
    {
        remaining = --count->second;
        if (remaining <= 0)
            per_address.erase(count);
    }
    if (remaining < options.max_connections_per_address)
        refused_addresses.erase(address);
    if (--open_connections < options.max_connections)
        warned_global_cap = false;
}

bool FileServer::Init()
{
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
    ListenFor(true);
    return true;
}

void FileServer::ListenFor(bool on)
{
    if (!on)
    {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, shared_.listen_fd, nullptr);
        return;
    }
    epoll_event event{};
    // One loop is woken per new connection, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = shared_.listen_fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, shared_.listen_fd, &event);
}

void FileServer::Run()
{
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
    while (!stopping_)
    {
        // With no connection and accepting on, nothing can expire: sleep until an event, but look
        // round once a second so that a wake-up lost on the shared listening socket delays a
        // connection by at most that long instead of leaving it waiting.
        const int timeout = connections_.empty() && !accept_paused_ ? 1000 : kSweepMs;
        const int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < ready && !stopping_; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == wake_fd_)
                continue;
            if (fd == shared_.listen_fd)
            {
                Accept();
                continue;
            }
            auto it = connections_.find(fd);
            if (it == connections_.end())
                continue;
            Connection& c = *it->second;
            if (events[i].events & (EPOLLERR | EPOLLHUP))
            {
                Close(c, "the client closed the connection");
                continue;
            }
            if (c.lingering)
                Drain(c);
            else if (c.writing)
                Serve(c);
            else
                OnReadable(c);
        }
        if (Clock::now() >= next_sweep)
        {
            Sweep();
            next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
        }
    }
    CloseAll();
}

void FileServer::Accept()
{
    for (;;)
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        const int fd =
            ::accept4(shared_.listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            {
                // Out of descriptors: stop taking connections for a moment rather than spin.
                Log(KelvoLog::Error, "HTTP Server cannot accept connections: %s.", std::strerror(errno));
                ListenFor(false);
                accept_paused_ = true;
                accept_resume_ = Clock::now() + std::chrono::milliseconds(500);
            }
            return; // EAGAIN: all taken
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (peer.ss_family == AF_INET6)
        {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
                ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
            else
                ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        }
        else
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
        const std::string address = text;
        if (!shared_.Admit(address))
        {
            ::close(fd);
            continue;
        }
        const int yes = 1;
        // Without TCP_NODELAY every small reply waits for the client's delayed acknowledgement.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->address = address;
        connection->log_source = kHttpLogSources | (g_NextHttpLogSource.fetch_add(1) & ~kHttpLogSources);
        connection->deadline = Clock::now() + std::chrono::milliseconds(options_.request_timeout_ms);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
        connections_.emplace(fd, std::move(connection));
    }
}

void FileServer::OnReadable(Connection& c)
{
    char buffer[kReadPiece];
    // A request head, or the head and body of a request that announced its length, is all that is
    // taken in; what comes behind waits in the socket. A peer cannot make the server hold more.
    const size_t limit = std::max(options_.max_header_bytes + kReadPiece, c.wanted);
    while (c.in.size() < limit)
    {
        const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0)
        {
            c.in.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
        {
            // The peer is done sending; what it sent before is still answered.
            c.peer_done = true;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            Close(c);
            return;
        }
        break;
    }
    Serve(c);
}

void FileServer::Linger(Connection& c)
{
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = Clock::now() + std::chrono::milliseconds(options_.linger_ms);
    WaitFor(c, false);
    if (c.peer_done)
        Close(c);
}

void FileServer::Drain(Connection& c)
{
    char buffer[kReadPiece];
    for (;;)
    {
        const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        Close(c); // the client has closed too, or the connection failed
        return;
    }
}

void FileServer::Serve(Connection& c)
{
    const int fd = c.fd;
    for (;;)
    {
        if (!c.writing)
        {
            ProcessInput(c);
            if (!c.writing)
            {
                if (c.peer_done)
                    Close(c); // nothing more can come
                else if (c.waiting_write)
                    WaitFor(c, false);
                return;
            }
        }
        const Flushed flushed = Flush(c);
        if (flushed == Flushed::Closed)
            return;
        if (flushed == Flushed::Blocked)
        {
            if (!c.waiting_write)
                WaitFor(c, true);
            return;
        }
        // The response is out.
        if (c.file >= 0)
        {
            ::close(c.file);
            c.file = -1;
        }
        c.file_offset = 0;
        c.file_left = 0;
        c.body.reset();
        c.body_sent = 0;
        c.out.clear();
        c.out_sent = 0;
        c.head_size = 0;
        c.download = false;
        c.writing = false;
        if (c.close_after)
        {
            Linger(c);
            return;
        }
        c.deadline = Clock::now() + std::chrono::milliseconds(options_.request_timeout_ms);
        if (!connections_.count(fd))
            return;
    }
}

void FileServer::ProcessInput(Connection& c)
{
    ScopedLogSource source(c.log_source);
    if (!c.writing && !c.in.empty())
    {
        // The head ends at the first empty line.
        size_t head_end = c.in.find("\r\n\r\n");
        size_t separator = 4;
        const size_t bare = c.in.find("\n\n");
        if (bare != std::string::npos && (head_end == std::string::npos || bare < head_end))
        {
            head_end = bare;
            separator = 2;
        }
        if (head_end == std::string::npos)
        {
            if (c.in.size() > options_.max_header_bytes)
                RespondError(c, c.in.find('\n') > options_.max_header_bytes ? 414 : 431);
            return;
        }
        if (head_end > options_.max_header_bytes)
        {
            RespondError(c, c.in.find('\n') > options_.max_header_bytes ? 414 : 431);
            return;
        }
        const std::string head = c.in.substr(0, head_end);
        std::vector<std::string> lines;
        for (size_t at = 0; at <= head.size();)
        {
            size_t end = head.find('\n', at);
            if (end == std::string::npos)
                end = head.size();
            std::string line = head.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(std::move(line));
            at = end + 1;
        }
        if (lines.size() - 1 > options_.max_header_count)
        {
            RespondError(c, 431);
            return;
        }
        Request request;
        uint64_t content_length = 0;
        bool keep_alive = false;
        std::string target;
        if (const int refusal = ParseHead(lines, request, target, content_length, keep_alive); refusal != 0)
        {
            RespondError(c, refusal);
            return;
        }
        if (content_length > options_.max_body_bytes)
        {
            RespondError(c, 413);
            return;
        }
        const size_t whole = head_end + separator + static_cast<size_t>(content_length);
        c.wanted = whole;
        if (c.in.size() < whole)
            return; // the body is still on its way (within the same request time)
        c.wanted = 0;
        request.body = c.in.substr(head_end + separator, static_cast<size_t>(content_length));
        c.in.erase(0, whole);

        const size_t question = target.find('?');
        request.path = DecodeURL(target.substr(0, question), false);
        if (question != std::string::npos)
        {
            const std::string query = target.substr(question + 1);
            for (size_t at = 0; at <= query.size();)
            {
                size_t end = query.find('&', at);
                if (end == std::string::npos)
                    end = query.size();
                const std::string pair = query.substr(at, end - at);
                if (!pair.empty())
                {
                    const size_t equals = pair.find('=');
                    request.params.emplace(DecodeURL(pair.substr(0, equals), true),
                                           equals == std::string::npos ? std::string()
                                                                       : DecodeURL(pair.substr(equals + 1), true));
                }
                at = end + 1;
            }
        }

        ++c.requests;
        if (c.requests >= options_.keep_alive_max_count)
            keep_alive = false;
        const bool head_only = request.method == "HEAD";
        Response response;
        Route(request, response);
        if (!response.refusal.empty())
            CountRefusal(c, response.refusal_level, std::move(response.refusal));
        if (response.served.empty())
            response.served = request.path;
        Respond(c, std::move(response), keep_alive, head_only);
    }
}

int FileServer::ParseHead(const std::vector<std::string>& lines, Request& request, std::string& target,
                          uint64_t& content_length, bool& keep_alive)
{
    // The request line: exactly three parts, each with its own grammar.
    const std::string& first = lines[0];
    const size_t sp1 = first.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || first.find(' ', sp2 + 1) != std::string::npos)
        return 400;
    request.method = first.substr(0, sp1);
    target = OriginFormOf(first.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string version = first.substr(sp2 + 1);
    if (!IsToken(request.method) || target.empty() || !IsTargetText(target) ||
        (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return 400;

    keep_alive = version == "HTTP/1.1";
    bool has_length = false;
    int hosts = 0;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        // No blank may stand before the colon, and a line that starts with one (the old folding
        // of long values) is not taken either.
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos)
            return 400;
        std::string name = lines[i].substr(0, colon);
        std::string value = Trim(lines[i].substr(colon + 1));
        if (!IsToken(name) || !IsFieldValue(value))
            return 400;
        if (EqualsNoCase(name, "Content-Length"))
        {
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                return 400;
            // Two lengths that disagree would let a second request hide in the body of the first
            // behind any proxy that takes the other one.
            const uint64_t length = std::stoull(value);
            if (has_length && length != content_length)
                return 400;
            has_length = true;
            content_length = length;
        }
        else if (EqualsNoCase(name, "Transfer-Encoding"))
            return 501; // bodies come with a length here; a chunked one is not taken
        else if (EqualsNoCase(name, "Host"))
            ++hosts;
        else if (EqualsNoCase(name, "Connection"))
        {
            if (EqualsNoCase(value, "close"))
                keep_alive = false;
            else if (EqualsNoCase(value, "keep-alive"))
                keep_alive = true;
        }
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1"))
        return 400;
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST")
        return 501;
    return 0;
}

void FileServer::Route(const Request& request, Response& response)
{
    const bool get = request.method == "GET" || request.method == "HEAD";
    response.status = 200;
    if (get && request.path == "/")
    {
        response.content_type = "text/html";
        response.body = "kelvo world server";
    }
    else if (request.method == "POST" && request.path == "/heartbeat")
    {
        std::function<void()> handler;
        {
            std::lock_guard lock(g_HeartbeatMutex);
            handler = g_HeartbeatHandler;
        }
        if (handler)
            handler();
    }
    else if (get && request.path == "/requirements")
    {
        response.content_type = "application/octet-stream";
        response.body = KelvoRequirements::GetBytes();
    }
    else if (get && request.path == "/file")
        HandleFile(request, response);
    else if (get && (request.path == "/loading" || request.path.rfind("/loading/", 0) == 0))
        HandleLoading(request, response);
    else
        response.status = 404;
}

void FileServer::HandleFile(const Request& request, Response& response)
{
    int32_t type_number = 0;
    bool numeric = request.HasParam("path") && request.HasParam("type");
    if (numeric)
    {
        try
        {
            type_number = ParseInt32(request.Param("type"));
        }
        catch (const std::exception&)
        {
            numeric = false;
        }
    }
    if (!numeric)
    {
        Refuse(response, KelvoLog::Warning, "Client asked to download an invalid big file! Was it supposed to happen?");
        response.status = 400;
        return;
    }
    const uint8_t type = static_cast<uint8_t>(type_number);
    const std::string requested = request.Param("path");
    const bool assets = type == 1;
    const std::string relative = NormaliseRequestedFilePath(requested);
    const auto snapshot = KelvoRequirements::Current();
    const bool listed = assets ? snapshot->asset_files.count(relative) > 0 : snapshot->package_files.count(relative) > 0;
    if (relative.empty() || !listed || (!assets && IsRefusedPackageFile(relative)))
    {
        Refuse(response, KelvoLog::Warning,
               "Client asked to download a file that is not in the requirements: '%s' (type %d). Ignoring it.",
               LogText(requested).c_str(), static_cast<int>(type));
        response.status = 404;
        return;
    }
    response.content_type = "application/octet-stream";
    const std::string path = "./" + (assets ? options_.assets_folder : options_.packages_folder) + "/" + relative;
    Log(KelvoLog::Verbose, "Client asked to download big file '%s'.", LogText(path).c_str());
    if (!assets)
    {
        // A package file is sent as its package listed it, wherever the package lives.
        const auto& content = snapshot->package_files.at(relative);
        if (content)
        {
            response.shared_body = content;
            response.served = path;
            return;
        }
    }
    const std::string base = "./" + (assets ? options_.assets_folder : options_.packages_folder) + "/";
    KelvoFileStamp opened;
    std::string why;
    response.served = path;
    if (!OpenBody(path, base + relative.substr(0, relative.find('/')), UINT64_MAX, response, why, &opened))
    {
        if (why.empty())
            Refuse(response, KelvoLog::Error, "Client requested a non-existing file: '%s'.", LogText(path).c_str());
        else
            Refuse(response, KelvoLog::Error, "Client requested a file that cannot be sent: '%s' (%s).",
                   LogText(path).c_str(), why.c_str());
        if (assets)
            KelvoRequirements::ReportChangedAssetFile(relative);
        response.status = 404;
        response.content_type.clear();
        return;
    }
    // The bytes go out as they are now; a client that was given the old hash refuses them, and the
    // clients after it are given the new one.
    if (assets)
    {
        const std::optional<KelvoFileStamp>& listed = snapshot->asset_files.at(relative);
        if (listed && opened != *listed)
            KelvoRequirements::ReportChangedAssetFile(relative);
    }
    // Never more than was listed: a file that grew since goes out no larger than it was announced.
    if (const std::optional<uint64_t> listed_size = ListedSizeOf(*snapshot, assets, relative))
        response.file_size = std::min(response.file_size, *listed_size);
    if (response.file_size >= kLargestFile)
    {
        Refuse(response, KelvoLog::Warning,
               "Client asked for file '%s' of %s, which is too large to be sent. Ignoring it.", LogText(path).c_str(),
               FormatBytes(response.file_size).c_str());
        ::close(response.file);
        response.file = -1;
        response.status = 404;
        response.content_type.clear();
        return;
    }
}

void FileServer::HandleLoading(const Request& request, Response& response)
{
    if (!shared_.loading_mounted)
    {
        if (request.path == "/loading")
            response.content_type = "text/html";
        else
            response.status = 404;
        return;
    }
    std::string inside = request.path.size() > 9 ? request.path.substr(9) : std::string();
    if (inside.empty() || inside.back() == '/')
        inside += "index.html";
    const std::string relative = NormaliseRequestedFilePath(inside);
    // The loading screen is a whole package folder: its server scripts and persistent data stay
    // private.
    if (!relative.empty() && (IsRefusedPackageFile("loading/" + relative) || relative.rfind("Server/", 0) == 0 ||
                              relative.find("/Server/") != std::string::npos))
    {
        Refuse(response, KelvoLog::Warning, "Client asked for a private file of the Loading Screen: '%s'. Ignoring it.",
               LogText(request.path).c_str());
        response.status = 404;
        return;
    }
    std::string why;
    if (relative.empty() ||
        !OpenBody(shared_.loading_folder + "/" + relative, shared_.loading_folder, kLargestFile - 1, response, why))
    {
        response.status = 404;
        return;
    }
    response.content_type = ContentTypeOf(relative);
}

void FileServer::Respond(Connection& c, Response response, bool keep_alive, bool head_only)
{
    // A small shared body goes out in the head's write like any small body; a larger one is sent
    // from where it lies.
    if (response.shared_body && response.shared_body->size() <= kSmallFile)
    {
        response.body = *response.shared_body;
        response.shared_body.reset();
    }
    const uint64_t length = response.file >= 0     ? response.file_size
                            : response.shared_body ? response.shared_body->size()
                                                   : response.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
    if (!response.content_type.empty())
        head += "Content-Type: " + response.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (keep_alive)
        head += "Connection: Keep-Alive\r\nKeep-Alive: timeout=" +
                std::to_string(std::max(1, options_.request_timeout_ms / 1000)) + "\r\n";
    else
        head += "Connection: close\r\n";
    head += "\r\n";
    c.out = std::move(head);
    c.head_size = c.out.size();
    c.served = std::move(response.served);
    if (!head_only)
        c.out += response.body;
    // A small file goes out in the same write as its head: one segment, one wake-up of the client.
    if (response.file >= 0 && !head_only && length <= kSmallFile)
    {
        const size_t at = c.out.size();
        c.out.resize(at + static_cast<size_t>(length));
        const ssize_t got = ::pread(response.file, c.out.data() + at, static_cast<size_t>(length), 0);
        ::close(response.file);
        response.file = -1;
        if (got != static_cast<ssize_t>(length))
        {
            // The file changed under us: the client sees a short body and the connection ends.
            c.out.resize(at + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            keep_alive = false;
            CountCut(c, static_cast<uint64_t>(std::max<ssize_t>(got, 0)), length,
                     "the file shrank while it was read");
        }
    }
    c.out_sent = 0;
    // Files and shared bodies are downloads: they keep their connection for as long as the client
    // reads, however long a pause between its reads (within the download's stall time).
    c.download = (response.file >= 0 || response.shared_body) && !head_only && length > 0;
    if (c.download && response.file >= 0)
    {
        c.file = response.file;
        c.file_offset = 0;
        c.file_left = length;
    }
    else if (response.file >= 0)
        ::close(response.file);
    if (c.download && response.shared_body)
    {
        c.body = std::move(response.shared_body);
        c.body_sent = 0;
    }
    c.close_after = !keep_alive;
    c.writing = true;
    c.deadline = Clock::now() + std::chrono::milliseconds(options_.response_stall_timeout_ms);
}

void FileServer::RespondError(Connection& c, int status)
{
    if (status == 431)
        CountRefusal(c, KelvoLog::Warning,
                     "HTTP Server: a request from '" + c.address + "' has too many or too large headers. Refused.");
    c.in.clear();
    c.wanted = 0;
    Response response;
    response.status = status;
    Respond(c, std::move(response), false, false);
}

FileServer::Flushed FileServer::Flush(Connection& c)
{
    bool progressed = false;
    bool blocked = false;
    // The head (and any body held in memory) first, then the shared body or the file; one loop
    // serves them all, since send and sendfile report progress, interruption, a full socket and
    // failure alike.
    for (int pieces = 0;;)
    {
        const bool from_memory = c.out_sent < c.out.size();
        const bool from_body = !from_memory && c.body && c.body_sent < c.body->size();
        if (!from_memory && !from_body && c.file_left == 0)
            break;
        // A few download pieces per turn: one fast download must not keep the loop from the other
        // connections (EPOLLOUT brings it back at once).
        if (!from_memory && pieces++ == 4)
        {
            blocked = true;
            break;
        }
        ssize_t n = 0;
        if (from_memory)
            n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        else if (from_body)
            n = ::send(c.fd, c.body->data() + c.body_sent, std::min(c.body->size() - c.body_sent, kSendPiece),
                       MSG_NOSIGNAL);
        else
            n = ::sendfile(c.fd, c.file, &c.file_offset,
                           static_cast<size_t>(std::min<uint64_t>(c.file_left, kSendPiece)));
        if (n > 0)
        {
            if (from_memory)
                c.out_sent += static_cast<size_t>(n);
            else if (from_body)
                c.body_sent += static_cast<size_t>(n);
            else
                c.file_left -= static_cast<uint64_t>(n);
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            blocked = true;
            break;
        }
        // A failed send, or a sendfile of nothing because the file shrank while it was being
        // sent (the client sees a short body).
        Close(c, n == 0 ? "the file shrank while it was sent" : std::strerror(errno));
        return Flushed::Closed;
    }
    if (progressed)
        c.deadline = Clock::now() + std::chrono::milliseconds(c.download ? options_.download_stall_timeout_ms
                                                                          : options_.response_stall_timeout_ms);
    return blocked ? Flushed::Blocked : Flushed::Done;
}

void FileServer::WaitFor(Connection& c, bool write)
{
    c.waiting_write = write;
    epoll_event event{};
    event.events = write ? EPOLLOUT : EPOLLIN;
    event.data.fd = c.fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &event);
}

void FileServer::Close(Connection& c, const char* why)
{
    if (c.writing && c.out_sent >= c.head_size)
    {
        const uint64_t body_size = c.out.size() - c.head_size + (c.body ? c.body->size() : 0) +
                                   static_cast<uint64_t>(c.file_offset) + c.file_left;
        const uint64_t left =
            c.out.size() - c.out_sent + (c.body ? c.body->size() - c.body_sent : 0) + c.file_left;
        if (left > 0)
            CountCut(c, body_size - left, body_size, why);
    }
    const int fd = c.fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    if (c.file >= 0)
        ::close(c.file);
    ::close(fd);
    shared_.Release(c.address);
    ForgetLogSource(c.log_source);
    connections_.erase(fd); // destroys c
}

void FileServer::CountCut(const Connection& c, uint64_t sent, uint64_t size, const char* why)
{
    ScopedLogSource source(c.log_source);
    shared_.cuts.Count({c.served, c.address, sent, size, why}, Clock::now());
}

void FileServer::CountRefusal(const Connection& c, int level, std::string line)
{
    ScopedLogSource source(c.log_source);
    shared_.refusals.Count(c.address, {level, std::move(line), c.address}, Clock::now());
}

void FileServer::Sweep()
{
    const auto now = Clock::now();
    shared_.cuts.Flush(now, false);
    shared_.refusals.Flush(now, false);
    if (accept_paused_ && now >= accept_resume_)
    {
        ListenFor(true);
        accept_paused_ = false;
    }
    std::vector<int> expired;
    for (const auto& [fd, c] : connections_)
        if (now >= c->deadline)
            expired.push_back(fd);
    for (int fd : expired)
    {
        auto it = connections_.find(fd);
        if (it != connections_.end())
            Close(*it->second, "the client took nothing for too long");
    }
}

void FileServer::CloseAll()
{
    while (!connections_.empty())
        Close(*connections_.begin()->second, "the server stops");
}

FileServer::~FileServer()
{
    CloseAll();
    // The loop's own descriptors close only here, after its thread was joined: Stop writes to the
    // wake descriptor from another thread, and one closed under it could be reused by then.
    for (int* fd : {&epoll_fd_, &wake_fd_})
        if (*fd >= 0)
        {
            ::close(*fd);
            *fd = -1;
        }
}

struct RunningServer
{
    explicit RunningServer(const KelvoHTTPServerOptions& options) : shared(options) {}
    SharedState shared;
    std::vector<std::unique_ptr<FileServer>> loops;
    std::vector<std::thread> threads;
    int port = -1;
};

std::mutex g_StartStopMutex; // serialises Start and Stop
RunningServer* g_Running = nullptr;
std::atomic<int> g_BoundPort{-1};
} // namespace

std::string NormaliseRequestedFilePath(const std::string& path)
{
    if (path.empty() || path.front() == '/' || path.front() == '\\')
        return {};
    std::string result;
    std::string segment;
    auto flush = [&]() {
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (!result.empty())
            result += '/';
        result += segment;
        segment.clear();
        return true;
    };
    for (char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ':')
            return {};
        if (c == '/' || c == '\\')
        {
            if (!flush())
                return {};
        }
        else
            segment += c;
    }
    if (!flush())
        return {};
    return result;
}

namespace KelvoHTTPServer
{
int StartWithOptions(const KelvoHTTPServerOptions& options)
{
    std::lock_guard lock(g_StartStopMutex);
    if (g_Running)
    {
        Log(KelvoLog::Verbose, "There is already a HTTP Server running! Was it supposed to happen?");
        return -1;
    }
    auto running = std::make_unique<RunningServer>(options);
    Log(KelvoLog::Debug, "HTTP Server Started at port: %d!", options.port);
    int port = running->shared.Bind();
    for (int i = 0; port >= 0 && i < std::max(1, options.loop_threads); ++i)
    {
        running->loops.push_back(std::make_unique<FileServer>(running->shared));
        if (!running->loops.back()->Init())
        {
            running->shared.bind_error = std::string("its event loop could not start: ") + std::strerror(errno);
            port = -1;
        }
    }
    if (port < 0)
    {
        Log(KelvoLog::Error, "Failed to bind the HTTP Server to %s:%d (%s)! Clients will not be able to download files.",
            options.ip.c_str(), options.port, running->shared.bind_error.c_str());
        return -1;
    }
    running->port = port;
    g_BoundPort = port;
    for (const auto& loop : running->loops)
        running->threads.emplace_back([server = loop.get()] { server->Run(); });
    g_Running = running.release();
    return port;
}

bool Start(const std::string& ip, int port)
{
    KelvoHTTPServerOptions options;
    options.ip = ip;
    options.port = port;
    options.loading_screen = ServerConfig.loading_screen;
    options.max_connections_per_address = ServerConfig.max_http_connections_per_address;
    return StartWithOptions(options) >= 0;
}

void Stop()
{
    std::lock_guard lock(g_StartStopMutex);
    if (!g_Running)
    {
        Log(KelvoLog::Error, "Failed to close HTTPServer! Was it supposed to happen?");
        return;
    }
    // Each loop closes its connections (idle ones and running downloads) before it ends.
    for (const auto& loop : g_Running->loops)
        loop->RequestStop();
    for (std::thread& thread : g_Running->threads)
        thread.join();
    g_BoundPort = -1;
    delete g_Running;
    g_Running = nullptr;
}

bool IsRunning()
{
    std::lock_guard lock(g_StartStopMutex);
    return g_Running != nullptr;
}

int BoundPort()
{
    return g_BoundPort;
}

void SetHeartbeatHandler(std::function<void()> handler)
{
    std::lock_guard lock(g_HeartbeatMutex);
    g_HeartbeatHandler = std::move(handler);
}

bool IsHeartbeatHandlerMissing()
{
    std::lock_guard lock(g_HeartbeatMutex);
    return IsHookMissing(g_HeartbeatHandler);
}
} // namespace KelvoHTTPServer
