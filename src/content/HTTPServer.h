// The HTTP file server inside the game server: banner, heartbeat, requirements, the loading
// screen and the files the requirements list, on TCP at the game port's number.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct KelvoHTTPServerOptions
{
    std::string ip = "0.0.0.0";
    int port = 0; // 0: any free port (tests)
    std::string loading_screen; // folder name under Packages, empty for none
    std::string packages_folder = "Packages";
    std::string assets_folder = "Assets";
    // Each keep-alive connection holds one worker while it is open, so the pool is sized for many
    // concurrent clients rather than the library's default of a few threads.
    size_t worker_threads = 128;
    int keep_alive_max_count = 1000;
    int keep_alive_timeout_sec = 600;
    int read_timeout_sec = 600;
    int write_timeout_sec = 600;
};

namespace KelvoHTTPServer
{
// Starts the server thread unless one runs (Verbose line then). Reads the loading-screen setting
// from the server settings.
void Start(const std::string& ip, int port);
// Starts with explicit options and waits until the socket is bound; returns the bound port, or -1
// when binding failed (or a server already runs).
int StartWithOptions(const KelvoHTTPServerOptions& options);
// Closes the listening socket, ends the open connections and waits for the server thread.
// Without a server: Error "Failed to close HTTPServer! Was it supposed to happen?".
void Stop();
// True while a server object exists.
bool IsRunning();
// Port the running server is bound to (-1 when none).
int BoundPort();
// What a POST of "/heartbeat" does (the host sets the heartbeat countdown); none by default.
void SetHeartbeatHandler(std::function<void()> handler);
} // namespace KelvoHTTPServer

// Turns the "path" query value of "/file" into a path relative to its base folder with '/'
// separators, or an empty text when it is not a plain relative path (absolute, a drive name, a
// ".." or "." segment, empty segments, control characters).
std::string NormaliseRequestedFilePath(const std::string& path);
