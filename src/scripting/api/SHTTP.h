// SHTTP: a package's script HTTP requests (script class "HTTP_S"). Request queues the request for a
// few worker threads of the package and its result is handed back to the main thread, where the tick
// runs the script callback; RequestSync blocks the calling thread.
#pragma once

#include "scripting/ScriptValue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct KelvoHTTPBounds;

namespace kelvo::scripting
{
class Engine;
template <class S>
class Class;
} // namespace kelvo::scripting

struct SHTTP
{
    using Headers = std::unordered_map<std::string, std::string>;
    using RequestId = std::uint64_t;

    // A finished request as its thread reports it. The thread knows only the request's id: the
    // script callback stays on the main thread.
    struct FinishedRequest
    {
        RequestId id = 0;
        bool reported = false; // false when nothing was sent (an unknown method, a bad header)
        std::int32_t status = 0;
        std::string body; // any bytes, zero bytes included
    };

    // Registers "HTTP_S" with "Request" and the static "RequestSync" on the engine's root namespace.
    explicit SHTTP(kelvo::scripting::Engine& engine);
    // Abandons the requests still queued or running and drops the undelivered results (Shutdown).
    ~SHTTP();
    SHTTP(const SHTTP&) = delete;
    SHTTP& operator=(const SHTTP&) = delete;

    // Queues the request for the package's workers and returns at once. Defaults: endpoint "", method
    // "GET", data "", content type "application/json", no compression, no extra headers. Without
    // a callback the result is dropped.
    void Request(const std::string& uri, std::optional<std::string> endpoint, std::optional<std::string> method,
                 std::optional<std::string> data, std::optional<std::string> contentType,
                 std::optional<bool> compress, std::optional<Headers> headers,
                 std::optional<kelvo::scripting::ScriptFunctionRef> callback);

    // Runs the request on the calling thread: {"Status" = integer, "Data" = text}. A transport or
    // status failure is status 0 (or the failing status) with empty data; an address the client
    // cannot take at all (a scheme other than http and https) is a script error.
    static std::unordered_map<std::string, kelvo::scripting::ScriptValue>
    RequestSync(const std::string& uri, std::optional<std::string> endpoint, std::optional<std::string> method,
                std::optional<std::string> data, std::optional<std::string> contentType,
                std::optional<bool> compress, std::optional<Headers> headers);

    // Main thread, once per tick: runs the callbacks of the requests that finished since the last
    // call with (status, data), in the order they finished. The queue
    // lock is held only to take the finished list; callbacks run outside it, so a callback may
    // start new requests. A callback's script error is logged and the others still run.
    void DeliverResults();
    // Whether the HTTP object of any package has finished requests waiting for DeliverResults.
    static bool AnyResultsWaiting();

    // The bounds of every script request, asynchronous or synchronous, taken at the call (main
    // thread): 30 s without a byte, a pace under 1 KiB/s once that time is used up, or an answer
    // over 64 MiB ends it as a failure (status 0, an Error line). RequestSync holds its caller at
    // most that long. Tests lower them here. Each request adds what a stop does to it (see
    // StopAbandonsRequest): a stop ends it at once unless the stop's own handlers made it.
    static KelvoHTTPBounds& RequestBounds();

    // Abandons every request: the queued ones are dropped, the running ones have their connection
    // ended ("Waiting HTTP Request to finish..." at Debug when any runs), and the workers are waited
    // for at most kShutdownWaitMs (one still stuck is left to end by itself, holding nothing of
    // the package). No callback runs. Idempotent. The exception: requests made by the stop's
    // handlers ("Stop", "Unload") are waited for, each within its own bounds (a second stop or the
    // forced stop ends them), and their callbacks run before the others are dropped.
    void Shutdown();

    // Requests started and not yet delivered.
    std::size_t PendingRequestCount() const { return callbacks_.size(); }
    // Worker threads this object has started (never more than kMaxWorkers).
    std::size_t WorkerCount() const { return workers_.size(); }

    static constexpr std::size_t kMaxWorkers = 4;
    static constexpr int kShutdownWaitMs = 2000;
    kelvo::scripting::Class<SHTTP>* GetClass() const { return cls_; }

private:
    struct Queue;

    static void RunResultCallback(const kelvo::scripting::ScriptFunctionRef& callback, std::int32_t status,
                                  std::string body);

    kelvo::scripting::Class<SHTTP>* cls_ = nullptr;
    // Shared with the workers (a worker that outlives the object keeps it alive).
    std::shared_ptr<Queue> queue_;
    // Main thread only: the callback of each request not yet delivered (null when none was given).
    std::unordered_map<RequestId, kelvo::scripting::ScriptFunctionRef> callbacks_;
    // Main thread only: the requests not yet delivered that the stop's handlers made.
    std::unordered_set<RequestId> stopHandlerIds_;
    bool MadeByStopHandlers(RequestId id) const { return stopHandlerIds_.count(id) > 0; }
    std::vector<std::thread> workers_;
    RequestId lastId_ = 0;
};
