// Runs a piece of a test in a child process with a mount and network namespace of its own (root
// only): files can be laid over system files (the resolver's configuration, the system's
// certificate folder) and loopback ports taken, without touching the machine or other tests.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace content_test
{
struct NamespaceRun
{
    std::optional<std::string> skipped; // why it could not run
    std::string failure;                // empty when the body passed
};

namespace detail
{
// Brings the new network namespace's loopback up.
inline bool LoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

inline void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
} // namespace detail

// Writes at `path` a resolver configuration that sends every name lookup to a name server on
// loopback port 53, waiting 20 s for its answer, once; laid over /etc/resolv.conf in namespaces of
// a test's own, beside a SilentNameServer, every lookup of a name there waits that long.
inline void WriteSilentResolverConf(const std::string& path)
{
    std::ofstream(path) << "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n";
}

// Inside namespaces of a test's own: a name server on loopback port 53 that takes every question
// and answers none.
class SilentNameServer
{
public:
    SilentNameServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SilentNameServer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // False when port 53 could not be taken.
    bool Listening() const { return fd_ >= 0; }
    // Whether a question arrived within `within` (it is taken, and left unanswered).
    bool WaitForQuestion(std::chrono::milliseconds within) const
    {
        pollfd ready{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&ready, 1, static_cast<int>(within.count())) != 1)
            return false;
        char question[512];
        return recv(fd_, question, sizeof(question), 0) > 0;
    }

private:
    int fd_ = -1;
};

// Forks; the child lays each {source, target} of `binds` over its target and runs `body`, whose
// text (empty: passed) comes back. Call it before the test starts threads of its own. The child is
// ended after `within`.
inline NamespaceRun RunInOwnNamespaces(const std::vector<std::pair<std::string, std::string>>& binds,
                                       const std::function<std::string()>& body,
                                       std::chrono::seconds within = std::chrono::seconds(120))
{
    if (geteuid() != 0)
        return {std::string("needs root for namespaces of its own"), {}};
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return {std::string("no pipe"), {}};
    const pid_t child = fork();
    if (child == 0)
    {
        close(channel[0]);
        constexpr int kCannot = 77;
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !detail::LoopbackUp())
        {
            detail::WriteAll(channel[1], std::string("namespaces of its own are not available: ") + std::strerror(errno));
            _exit(kCannot);
        }
        for (const auto& [source, target] : binds)
            if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            {
                detail::WriteAll(channel[1], "cannot lay " + source + " over " + target + ": " + std::strerror(errno));
                _exit(kCannot);
            }
        std::string failure;
        try
        {
            failure = body();
        }
        catch (const std::exception& e)
        {
            failure = std::string("threw: ") + e.what();
        }
        detail::WriteAll(channel[1], failure);
        _exit(failure.empty() ? 0 : 1);
    }
    close(channel[1]);
    if (child < 0)
    {
        close(channel[0]);
        return {std::string("cannot fork"), {}};
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + within;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
    {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(channel[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    if (!ended)
        return {std::nullopt, "it did not end within " + std::to_string(within.count()) + " s. " + text};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return {text, {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {std::nullopt, text.empty() ? "it ended by signal or status " + std::to_string(status) : text};
    return {std::nullopt, {}};
}
} // namespace content_test
