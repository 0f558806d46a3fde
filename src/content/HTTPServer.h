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
    // A request's head (and its small body) must arrive within this time of the connection being
    // ready for it: after the accept, and after the previous response on a kept-alive connection.
    // Idle and half-sent connections so cost nothing for long.
    int request_timeout_ms = 5000;
    // A response that makes no progress for this long is dropped. A file download gets the long
    // time, and keeps its connection for as long as the client keeps reading.
    int response_stall_timeout_ms = 5000;
    int download_stall_timeout_ms = 60000;
    // One address cannot hold the server: connections beyond these are closed at once.
    int max_connections_per_address = 16;
    int max_connections = 8192;
    // After its last response a connection is shut for writing and what the client still sends
    // is dropped for at most this long before it closes, so the client reads the status.
    int linger_ms = 2000;
    // Limits of a request's head: beyond them the answer is 431 (414 when the request line alone
    // is longer) and the connection closes.
    size_t max_header_bytes = 16384;
    size_t max_header_count = 64;
    // Largest request body taken (the heartbeat's); a larger one is answered 413.
    size_t max_body_bytes = 65536;
    // Requests one connection may carry before it is closed.
    int keep_alive_max_count = 1000;
    // Event loops (threads) that share the connections.
    int loop_threads = 4;
    // A reader that cuts downloads short, or whose requests are refused, gets a line of each kind at
    // most this often, with the count since its last one; the first of an address without a line
    // for this long is named at once. Counted per address, however many connections it opens.
    int cut_report_interval_ms = 5000;
};

namespace KelvoHTTPServer
{
// Starts the server thread unless one runs (Verbose line then). Reads the loading-screen setting
// from the server settings. False when the port could not be bound (the Error line names why).
bool Start(const std::string& ip, int port);
// Starts with explicit options and waits until the socket is bound; returns the bound port, or -1
// when binding failed (or a server already runs).
int StartWithOptions(const KelvoHTTPServerOptions& options);
// Closes the listening socket and every connection (idle ones and running downloads alike) and
// waits for the server thread. Without a server: Error "Failed to close HTTPServer! Was it
// supposed to happen?".
void Stop();
// True while a server object exists.
bool IsRunning();
// Port the running server is bound to (-1 when none).
int BoundPort();
// What a POST of "/heartbeat" does (the host sets the heartbeat countdown). Until the host sets
// it, a heartbeat reports the missing hook; null: a heartbeat does nothing, on purpose.
void SetHeartbeatHandler(std::function<void()> handler);
// Whether the handler still holds its stand-in.
bool IsHeartbeatHandlerMissing();
} // namespace KelvoHTTPServer

// Turns the "path" query value of "/file" into a path relative to its base folder with '/'
// separators, or an empty text when it is not a plain relative path (absolute, a drive name, a
// ".." or "." segment, empty segments, control characters).
std::string NormaliseRequestedFilePath(const std::string& path);
