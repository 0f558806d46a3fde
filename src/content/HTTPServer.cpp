// The HTTP file server: options, routes, the "/file" stream limited to the files the current
// requirements list, and a stop that ends idle keep-alive connections and running downloads.
#include "content/HTTPServer.h"

#include "content/Requirements.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "foundation/Utils.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
constexpr size_t kChunkSize = 16777216; // bytes sent per provider call
// The file is read and sent in pieces of this size: a piece is still in the processor's cache when
// it is written to the socket, and the stop flag is looked at between two pieces.
constexpr size_t kPieceSize = 1048576;

struct RunningServer
{
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    std::atomic<bool> finished{false};
};

std::mutex g_StartStopMutex; // serialises Start and Stop
// Deleted only by Stop: a process that exits without stopping the server must not destroy a
// server object (or a joinable thread) under the feet of its threads.
RunningServer* g_Running = nullptr;
std::atomic<httplib::Server*> g_HTTPServer{nullptr};
std::atomic<bool> g_Stopping{false};
std::atomic<int> g_BoundPort{-1};
std::mutex g_HeartbeatMutex;
std::function<void()> g_HeartbeatHandler;

// One file being sent by "/file": the stream, its size and one piece buffer.
struct BigFileStream
{
    std::ifstream file;
    uint64_t size = 0;
    std::vector<char> buffer;

    explicit BigFileStream(const std::string& path)
    {
        file.open(path, std::ios::binary | std::ios::ate);
        std::error_code error;
        if (!file.is_open() || !fs::is_regular_file(path, error))
            throw std::runtime_error("Client requested a non-existing file: '" + path + "'.");
        size = static_cast<uint64_t>(file.tellg());
        file.seekg(0);
        buffer.resize(static_cast<size_t>(std::min<uint64_t>(size, kPieceSize)));
    }
    void Close()
    {
        file.close();
        std::vector<char>().swap(buffer);
    }
};

// Shuts down (without closing: the library still owns them) the accepted connections of the
// server on `port`: idle keep-alive connections and blocked writes then end at once. Connections
// are found among the process's sockets as TCP sockets whose local port is the server's and that
// have a peer.
void ShutdownServerConnections(int port)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    std::vector<int> fds;
    while (dirent* entry = readdir(dir))
    {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != dirfd(dir))
            fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    for (int fd : fds)
    {
        int type = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_storage local{};
        length = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            continue;
        int local_port = -1;
        if (local.ss_family == AF_INET)
            local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        else if (local.ss_family == AF_INET6)
            local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        if (local_port != port)
            continue;
        sockaddr_storage peer{};
        length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        shutdown(fd, SHUT_RDWR);
    }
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

void HandleFile(const httplib::Request& request, httplib::Response& response, const KelvoHTTPServerOptions& options)
{
    if (!request.has_param("path") || !request.has_param("type"))
    {
        Log(KelvoLog::Warning, "Client asked to download an invalid big file! Was it supposed to happen?");
        response.status = 400;
        return;
    }
    // A type that is not a number ends the handler with the conversion's error (status 500).
    const uint8_t type = static_cast<uint8_t>(ParseInt32(request.get_param_value("type")));
    const std::string requested = request.get_param_value("path");
    const bool assets = type == 1;
    const std::string relative = NormaliseRequestedFilePath(requested);
    const auto snapshot = KelvoRequirements::Current();
    const auto& allowed = assets ? snapshot->asset_files : snapshot->package_files;
    if (relative.empty() || !allowed.count(relative) || (!assets && IsRefusedPackageFile(relative)))
    {
        Log(KelvoLog::Warning, "Client asked to download a file that is not in the requirements: '%s' (type %d). "
                               "Ignoring it.",
            requested.c_str(), static_cast<int>(type));
        response.status = 404;
        return;
    }
    const std::string path = "./" + (assets ? options.assets_folder : options.packages_folder) + "/" + relative;
    Log(KelvoLog::Verbose, "Client asked to download big file '%s'.", path.c_str());
    std::shared_ptr<BigFileStream> stream;
    try
    {
        stream = std::make_shared<BigFileStream>(path);
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "%s", e.what());
        response.status = 404;
        return;
    }
    if (stream->size >= 4294967296ull)
    {
        Log(KelvoLog::Warning, "Client asked for file '%s' of %s, which is too large to be sent. Ignoring it.",
            path.c_str(), FormatBytes(stream->size).c_str());
        response.status = 404;
        return;
    }
    response.status = 200;
    if (stream->size == 0)
    {
        response.set_content("", "application/octet-stream");
        return;
    }
    response.set_content_provider(
        static_cast<size_t>(stream->size), "application/octet-stream",
        [stream](size_t, size_t length, httplib::DataSink& sink) {
            // The library asks from the last offset on, for the rest of the file; the file is read
            // in order and never seeked.
            const size_t chunk = std::min(length, kChunkSize);
            for (size_t sent = 0; sent < chunk;)
            {
                if (g_Stopping)
                    return false;
                const size_t want = std::min(chunk - sent, stream->buffer.size());
                stream->file.read(stream->buffer.data(), static_cast<std::streamsize>(want));
                const size_t got = static_cast<size_t>(stream->file.gcount());
                if (got == 0)
                    return false; // the file shrank while it was being sent
                if (!sink.write(stream->buffer.data(), got))
                    return false;
                sent += got;
            }
            return true;
        },
        [stream](bool) { stream->Close(); });
}

void RegisterRoutes(httplib::Server& server, const KelvoHTTPServerOptions& options)
{
    const std::string loading_folder = options.packages_folder + "/" + options.loading_screen;
    std::error_code error;
    bool mounted = false;
    if (!options.loading_screen.empty())
    {
        if (!IsValidName(options.loading_screen))
            Log(KelvoLog::Warning, "Loading Screen '%s' is not a valid package folder name! It will not be served.",
                options.loading_screen.c_str());
        else if (fs::exists(loading_folder, error))
        {
            Log(KelvoLog::Debug, "Setting up Loading Screen '%s' at '/loading/'!", options.loading_screen.c_str());
            mounted = server.set_mount_point("/loading", loading_folder);
        }
    }
    if (mounted)
    {
        // The loading screen is a whole package folder: its server scripts and persistent data
        // stay private.
        server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
            if (request.path.rfind("/loading/", 0) == 0)
            {
                const std::string relative = "loading/" + request.path.substr(9);
                if (IsRefusedPackageFile(relative) || request.path.find("/Server/") != std::string::npos)
                {
                    Log(KelvoLog::Warning, "Client asked for a private file of the Loading Screen: '%s'. Ignoring it.",
                        request.path.c_str());
                    response.status = 404;
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    else
    {
        server.Get("/loading", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("", "text/html");
        });
    }
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("kelvo world server", "text/html");
    });
    server.Post("/heartbeat", [](const httplib::Request&, httplib::Response& response) {
        std::function<void()> handler;
        {
            std::lock_guard lock(g_HeartbeatMutex);
            handler = g_HeartbeatHandler;
        }
        if (handler)
            handler();
        response.status = 200;
    });
    server.Get("/requirements", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(KelvoRequirements::GetBytes(), "application/octet-stream");
    });
    server.Get("/file", [options](const httplib::Request& request, httplib::Response& response) {
        HandleFile(request, response, options);
    });
}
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
    if (g_HTTPServer)
    {
        Log(KelvoLog::Verbose, "There is already a HTTP Server running! Was it supposed to happen?");
        return -1;
    }
    auto running = std::make_unique<RunningServer>();
    running->server = std::make_unique<httplib::Server>();
    httplib::Server& server = *running->server;
    // Without TCP_NODELAY every small reply waits for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(static_cast<size_t>(std::max(1, options.keep_alive_max_count)));
    server.set_keep_alive_timeout(options.keep_alive_timeout_sec);
    server.set_read_timeout(options.read_timeout_sec, 0);
    server.set_write_timeout(options.write_timeout_sec, 0);
    const size_t threads = std::max<size_t>(1, options.worker_threads);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    g_Stopping = false;
    g_HTTPServer = &server;
    RegisterRoutes(server, options);

    Log(KelvoLog::Debug, "HTTP Server Started at port: %d!", options.port);
    int port = options.port;
    if (port == 0)
        port = server.bind_to_any_port(options.ip);
    else if (!server.bind_to_port(options.ip, port))
        port = -1;
    if (port < 0)
    {
        Log(KelvoLog::Error, "Failed to bind the HTTP Server to %s:%d! Clients will not be able to download files.",
            options.ip.c_str(), options.port);
        g_HTTPServer = nullptr;
        return -1;
    }
    running->port = port;
    g_BoundPort = port;
    RunningServer* state = running.get();
    running->thread = std::thread([state] {
        state->server->listen_after_bind();
        state->finished = true;
    });
    g_Running = running.release();
    return port;
}

void Start(const std::string& ip, int port)
{
    KelvoHTTPServerOptions options;
    options.ip = ip;
    options.port = port;
    options.loading_screen = ServerConfig.loading_screen;
    StartWithOptions(options);
}

void Stop()
{
    std::lock_guard lock(g_StartStopMutex);
    if (!g_HTTPServer || !g_Running)
    {
        Log(KelvoLog::Error, "Failed to close HTTPServer! Was it supposed to happen?");
        return;
    }
    g_Stopping = true;
    // The library's stop only acts once its accept loop runs; a stop right after the start waits
    // for that moment.
    for (int i = 0; i < 400 && !g_Running->server->is_running() && !g_Running->finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_Running->server->stop();
    // Connections accepted just before the stop may start afterwards: sweep until the server
    // thread has ended.
    for (int i = 0; i < 400 && !g_Running->finished; ++i)
    {
        ShutdownServerConnections(g_Running->port);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (g_Running->thread.joinable())
        g_Running->thread.join();
    g_HTTPServer = nullptr;
    g_BoundPort = -1;
    delete g_Running;
    g_Running = nullptr;
}

bool IsRunning()
{
    return g_HTTPServer != nullptr;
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
} // namespace KelvoHTTPServer
