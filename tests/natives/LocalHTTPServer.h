// A loopback HTTP server on a free port for the request tests and benchmarks, and a port on which
// nothing listens.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kelvo::test
{
class LocalHTTPServer
{
public:
    explicit LocalHTTPServer(int slowMs = 400)
    {
        server_.set_tcp_nodelay(true);
        server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("hello\0world", 11), "text/plain");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server_.Get("/slow", [this, slowMs](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
            res.set_content("slow", "text/plain");
            slowServed = true;
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body + "|" + req.get_header_value("Content-Type") + "|" +
                                req.get_header_value("X-Test"),
                            "text/plain");
        });
        server_.Get("/query", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_param_value("token"), "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LocalHTTPServer()
    {
        server_.stop();
        thread_.join();
    }
    std::string Uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }

    std::atomic<bool> slowServed{false};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A loopback TCP socket on a free port. Not listening (ClosedPort): connections are refused while it
// lives. Listening but never accepting (SilentPeer): connections complete in the backlog and no byte
// is ever answered, like a peer that has hung.
class LoopbackSocket
{
public:
    explicit LoopbackSocket(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (listening)
            ::listen(fd_, 4096);
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { ::close(fd_); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    std::string Uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct ClosedPort : LoopbackSocket
{
    ClosedPort() : LoopbackSocket(false) {}
};

struct SilentPeer : LoopbackSocket
{
    SilentPeer() : LoopbackSocket(true) {}
};
} // namespace kelvo::test
