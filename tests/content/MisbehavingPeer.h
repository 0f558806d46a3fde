// A peer that answers badly, for tests of what the programs read over HTTP: on a free loopback port
// (plain, or TLS with httplib::SSLServer and its certificate files), it answers a GET or POST of
// any path that starts with one of these routes:
//   /endless    a body without a length that never ends (the end of the connection would end it)
//   /chunked    chunks that never end
//   /declared   a Content-Length of 1 GiB, then bytes until the client leaves
//   /silent     nothing at all, not even the headers
//   /trickle    its headers, then one body byte (chunked) every 100 ms
//   /slow       a body without a length that never ends, 1 KiB every 10 ms (a slow honest link)
// Any other path gets the answer of the route AnswerOthersAs names (404 while none is named), for a
// program that asks for fixed paths. Every answer that sends bytes sends 'x'. Its handlers are let
// go when it is destroyed. RawPeer below misbehaves where HTTP has not begun yet or cannot be
// written through a server library: in the head, in chunk lines, in the TLS handshake.
#pragma once

#include <httplib.h>

#include "../e2e/harness/WaitScale.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace content_test
{
// Waits for a local peer started by listen_after_bind on a thread of its own: one that could not
// start (its bind failed) ends the test, its thread joined, instead of holding it for ever.
template <class Server> void WaitUntilListening(Server& server, std::thread& thread)
{
    const auto deadline = std::chrono::steady_clock::now() + kelvo::e2e::Scaled(std::chrono::seconds(10));
    while (!server.is_running())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            server.stop();
            thread.join();
            throw std::runtime_error("the test's local HTTP peer did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

template <class Server = httplib::Server>
class MisbehavingPeer
{
public:
    template <class... Args>
    explicit MisbehavingPeer(Args&&... args) : server_(std::forward<Args>(args)...)
    {
        server_.set_tcp_nodelay(true);
        Route(R"(/endless.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                return !Released() && sink.write(piece_.data(), piece_.size());
            });
        });
        Route(R"(/chunked.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                return !Released() && sink.write(piece_.data(), piece_.size());
            });
        });
        Route(R"(/declared.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1ull << 30, "application/octet-stream",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         (void)offset;
                                         const size_t n = length < piece_.size() ? length : piece_.size();
                                         return !Released() && sink.write(piece_.data(), n);
                                     });
        });
        Route(R"(/silent.*)", [this](const httplib::Request&, httplib::Response&) {
            std::unique_lock lock(mutex_);
            released_cv_.wait(lock, [this] { return released_; });
        });
        Route(R"(/trickle.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                if (released_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return released_; }))
                    return false;
                lock.unlock();
                return sink.write("x", 1);
            });
        });
        Route(R"(/slow.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                if (released_cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return released_; }))
                    return false;
                lock.unlock();
                return sink.write(piece_.data(), 1024);
            });
        });
        auto others = [this](const httplib::Request& req, httplib::Response& res) {
            std::string route;
            {
                std::lock_guard lock(mutex_);
                route = others_;
            }
            const auto found = handlers_.find(route);
            if (found == handlers_.end())
            {
                res.status = 404;
                return;
            }
            found->second(req, res);
        };
        server_.Get(".*", others);
        server_.Post(".*", others);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        WaitUntilListening(server_, thread_);
    }
    ~MisbehavingPeer()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    MisbehavingPeer(const MisbehavingPeer&) = delete;
    MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

    int Port() const { return port_; }
    // "/endless", "/silent", ...: how every path that names no route is answered from now on.
    void AnswerOthersAs(const std::string& route)
    {
        std::lock_guard lock(mutex_);
        others_ = route;
    }
    // The number of requests that reached a route.
    int Requests() const { return requests_; }

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // pattern is "/name.*": the route is known as "/name" to AnswerOthersAs.
    void Route(const std::string& pattern, Handler handler)
    {
        Handler counted = [this, handler](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            handler(req, res);
        };
        handlers_[pattern.substr(0, pattern.size() - 2)] = counted;
        server_.Get(pattern, counted);
        server_.Post(pattern, counted);
    }
    bool Released()
    {
        std::lock_guard lock(mutex_);
        return released_;
    }

    Server server_;
    std::map<std::string, Handler> handlers_; // filled before the server starts, read only after
    std::string others_;
    const std::string piece_ = std::string(16 * 1024, 'x');
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::atomic<int> requests_{0};
};
} // namespace content_test


namespace content_test
{
// A peer that misbehaves below HTTP, on a free loopback port: every connection it takes is given
// to one of these behaviours on a thread of its own, for as long as the client stays and the peer
// lives (it shuts every connection down when destroyed).
//   HeaderLine     an answer whose one header line never ends
//   HeaderLines    an answer whose header lines never end
//   ChunkLine      a chunked answer whose chunk-size line never ends (digits)
//   ChunkExtension a chunked answer whose chunk-size line never ends (an extension after "1;")
//   TlsTrickle     reads the ClientHello, announces a 16 KiB handshake record, then sends one
//                  byte of it every `trickle_every`
//   Silent         reads what comes and never answers (a TLS handshake or a head that never starts)
//   PaceDrop       a 100 MiB answer: 2 MiB at once, then 100 bytes every 300 ms
//   SlowReader     reads a request's body at 128 KiB every 50 ms, then answers 200 "got N"
//   Trailers       a chunked answer of one byte whose trailer lines never end
//   Pulse          an answer without a length: 6 KiB at once, then 6 KiB every `trickle_every`
//   Canned         the answer given to the constructor, whole, then the end of the connection
//   EchoHead       answers 200 with the request's head, as it arrived, for its body
class RawPeer
{
public:
    enum class Behaviour
    {
        HeaderLine,
        HeaderLines,
        ChunkLine,
        ChunkExtension,
        TlsTrickle,
        Silent,
        PaceDrop,
        SlowReader,
        Trailers,
        Pulse,
        Canned,
        EchoHead,
    };

    explicit RawPeer(Behaviour behaviour, std::chrono::milliseconds trickle_every = std::chrono::seconds(2))
        : behaviour_(behaviour), trickle_every_(trickle_every)
    {
        Listen();
    }
    // A peer that answers every request with `answer`.
    explicit RawPeer(std::string answer) : behaviour_(Behaviour::Canned), trickle_every_(0), answer_(std::move(answer))
    {
        Listen();
    }
    ~RawPeer()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            for (const int fd : connections_)
                shutdown(fd, SHUT_RDWR);
        }
        released_cv_.notify_all();
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread& thread : threads_)
            thread.join();
        for (const int fd : connections_)
            close(fd);
        close(listener_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int Port() const { return port_; }
    std::string Url(const char* scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    int Connections() const { return accepted_; }

private:
    void Listen()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (behaviour_ == Behaviour::SlowReader)
        {
            // A small receive buffer, so the client's sending follows the peer's reading.
            const int size = 64 * 1024;
            setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_, 16);
        acceptor_ = std::thread([this] { Accept(); });
    }
    void Accept()
    {
        for (;;)
        {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard lock(mutex_);
            if (released_)
            {
                close(fd);
                return;
            }
            ++accepted_;
            connections_.push_back(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    bool Released()
    {
        std::lock_guard lock(mutex_);
        return released_;
    }
    // Waits `period` unless the peer is let go first (true then).
    bool WaitReleased(std::chrono::milliseconds period)
    {
        std::unique_lock lock(mutex_);
        return released_cv_.wait_for(lock, period, [this] { return released_; });
    }
    static bool SendAll(int fd, const std::string& text)
    {
        size_t sent = 0;
        while (sent < text.size())
        {
            const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // The request's head (up to its blank line), or what came before the client left.
    static std::string ReadHead(int fd, std::string& rest)
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos)
        {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return head;
            head.append(buffer, static_cast<size_t>(n));
        }
        const size_t end = head.find("\r\n\r\n") + 4;
        rest = head.substr(end);
        head.resize(end);
        return head;
    }
    void Endless(int fd, const std::string& start, const std::string& piece)
    {
        if (!SendAll(fd, start))
            return;
        while (!Released() && SendAll(fd, piece))
        {
        }
    }
    void Serve(int fd)
    {
        std::string rest;
        const std::string many(16 * 1024, 'x');
        std::string lines;
        for (int i = 0; i < 1024; ++i)
            lines += "X-Line: y\r\n";
        switch (behaviour_)
        {
        case Behaviour::HeaderLine:
            ReadHead(fd, rest);
            Endless(fd, "HTTP/1.1 200 OK\r\nX-Long: ", many);
            break;
        case Behaviour::HeaderLines:
            ReadHead(fd, rest);
            Endless(fd, "HTTP/1.1 200 OK\r\n", lines);
            break;
        case Behaviour::ChunkLine:
            ReadHead(fd, rest);
            Endless(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::string(16 * 1024, '1'));
            break;
        case Behaviour::ChunkExtension:
            ReadHead(fd, rest);
            Endless(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", many);
            break;
        case Behaviour::TlsTrickle:
        {
            char hello[4096];
            if (recv(fd, hello, sizeof(hello), 0) <= 0)
                break;
            // A handshake record of 16 KiB, announced and then sent a byte at a time.
            if (!SendAll(fd, std::string("\x16\x03\x03\x40\x00", 5)))
                break;
            while (!WaitReleased(trickle_every_) && SendAll(fd, "\x02"))
            {
            }
            break;
        }
        case Behaviour::Silent:
        {
            char buffer[4096];
            while (!Released())
            {
                pollfd waiting{fd, POLLIN, 0};
                if (poll(&waiting, 1, 50) > 0 && recv(fd, buffer, sizeof(buffer), 0) <= 0)
                    break;
            }
            break;
        }
        case Behaviour::PaceDrop:
            ReadHead(fd, rest);
            if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n") ||
                !SendAll(fd, std::string(2 << 20, 'x')))
                break;
            while (!WaitReleased(std::chrono::milliseconds(300)) && SendAll(fd, std::string(100, 'x')))
            {
            }
            break;
        case Behaviour::Trailers:
            ReadHead(fd, rest);
            Endless(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", lines);
            break;
        case Behaviour::Pulse:
            ReadHead(fd, rest);
            if (!SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n"))
                break;
            do
            {
                if (!SendAll(fd, std::string(6 * 1024, 'x')))
                    break;
            } while (!WaitReleased(trickle_every_));
            break;
        case Behaviour::EchoHead:
        {
            const std::string head = ReadHead(fd, rest);
            SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(head.size()) +
                            "\r\n\r\n" + head);
            shutdown(fd, SHUT_WR);
            break;
        }
        case Behaviour::Canned:
            ReadHead(fd, rest);
            SendAll(fd, answer_);
            shutdown(fd, SHUT_WR);
            break;
        case Behaviour::SlowReader:
        {
            const std::string head = ReadHead(fd, rest);
            const size_t at = head.find("Content-Length: ");
            const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
            size_t got = rest.size();
            std::vector<char> buffer(128 * 1024);
            while (got < length && !WaitReleased(std::chrono::milliseconds(50)))
            {
                const ssize_t n = recv(fd, buffer.data(), std::min(buffer.size(), length - got), 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            const std::string body = "got " + std::to_string(got);
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            break;
        }
        }
        // Waits for the client to leave (or the peer to be let go) before the connection closes.
        char buffer[4096];
        while (!Released())
        {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 50) > 0 && recv(fd, buffer, sizeof(buffer), 0) <= 0)
                break;
        }
    }

    const Behaviour behaviour_;
    const std::chrono::milliseconds trickle_every_;
    const std::string answer_;
    int listener_ = -1;
    int port_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::atomic<int> accepted_{0};
};
} // namespace content_test
