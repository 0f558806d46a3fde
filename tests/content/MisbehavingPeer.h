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
// go when it is destroyed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace content_test
{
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
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
