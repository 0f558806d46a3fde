// The per-package HTTP object behind the script table HTTP: requests queued for a few worker
// threads, results handed back to the main thread through a small locked queue.
#include "scripting/api/SHTTP.h"

#include "content/HTTPClient.h"
#include "foundation/Log.h"
#include "network/Server.h"
#include "scripting/Engine.h"
#include "scripting/ScriptClass.h"
#include "scripting/binding/Binding.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

using kelvo::scripting::ScriptFunctionRef;
using kelvo::scripting::ScriptValue;

// The request's arguments with their defaults filled in. A named namespace: the queue's jobs (a
// member of SHTTP, a class every file sees) hold them, so their type must not be file-local.
namespace kelvo::scripting::shttp
{
struct RequestArguments
{
    std::string uri;
    std::string endpoint;
    std::string method;
    std::string data;
    std::string contentType;
    bool compress = false;
    SHTTP::Headers headers;
    KelvoHTTPBounds bounds;
    // Made by a handler of the stop ("Stop", "Unload"): the stop lets it finish.
    bool madeByStopHandlers = false;
};
} // namespace kelvo::scripting::shttp

namespace
{
using kelvo::scripting::shttp::RequestArguments;

RequestArguments WithDefaults(const std::string& uri, std::optional<std::string>& endpoint,
                              std::optional<std::string>& method, std::optional<std::string>& data,
                              std::optional<std::string>& contentType, std::optional<bool> compress,
                              std::optional<SHTTP::Headers>& headers)
{
    RequestArguments a;
    a.uri = uri;
    a.endpoint = endpoint ? std::move(*endpoint) : std::string();
    a.method = method ? std::move(*method) : std::string("GET");
    a.data = data ? std::move(*data) : std::string();
    a.contentType = contentType ? std::move(*contentType) : std::string("application/json");
    a.compress = compress.value_or(false);
    if (headers)
        a.headers = std::move(*headers);
    a.bounds = SHTTP::RequestBounds();
    // Which stop ends it is fixed when it is made: one made before the stop runs its handlers is
    // abandoned by the stop, one those handlers make (a flush on unload) by a second stop only.
    a.madeByStopHandlers = StopHandlersRunning();
    a.bounds.abandon = [made = a.madeByStopHandlers] { return StopAbandonsRequest(made); };
    return a;
}

// What a request that the client cannot take at all (a scheme other than http and https) does:
// on a request thread it is logged and counts as "no response" (nothing may leave the thread);
// a synchronous call raises it to the script that made it.
enum class OnRefusal
{
    LogAndReportNoResponse,
    Throw,
};

// Performs one request through the HTTP client.
SHTTP::FinishedRequest Perform(const RequestArguments& a, OnRefusal refusal,
                               std::shared_ptr<KelvoHTTPCancel> cancel = nullptr)
{
    SHTTP::FinishedRequest result;
    KelvoHTTPCallbacks callbacks;
    callbacks.cancel = std::move(cancel);
    callbacks.bounds = &a.bounds;
    callbacks.on_raw = [&result](const void* bytes, size_t size, int status) {
        result.reported = true;
        result.status = static_cast<std::int32_t>(status);
        if (bytes != nullptr && size > 0)
            result.body.assign(static_cast<const char*>(bytes), size);
    };
    try
    {
        KelvoHTTP::DoRequest(callbacks, a.uri, a.endpoint, a.method, a.data, a.contentType, a.headers, a.compress);
    }
    catch (const std::exception& e)
    {
        if (refusal == OnRefusal::Throw)
            throw std::runtime_error("Failed to run HTTP Request: '" + KelvoHTTP::LoggedAddress(a.uri) +
                                     KelvoHTTP::StripQuery(a.endpoint) + "'. " + e.what());
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", KelvoHTTP::LoggedAddress(a.uri).c_str(),
            KelvoHTTP::StripQuery(a.endpoint).c_str(), e.what());
        result = SHTTP::FinishedRequest{};
        result.reported = true;
    }
    return result;
}
} // namespace

namespace
{
// HTTP objects of every package whose finished list is not empty: the tick walks the packages
// for results only when there are any.
std::atomic<std::size_t> g_ObjectsWithResults{0};
} // namespace

bool SHTTP::AnyResultsWaiting()
{
    return g_ObjectsWithResults.load(std::memory_order_acquire) > 0;
}

KelvoHTTPBounds& SHTTP::RequestBounds()
{
    // A script's peer is anyone on the network: an answer it never ends, never starts or trickles
    // must not take the server's memory or hold a worker (or, synchronously, the tick) for ever.
    static KelvoHTTPBounds bounds = [] {
        KelvoHTTPBounds b;
        // The connection, TLS handshake included, within 3 s; then a second's pace over 30 s.
        b.connect = std::chrono::seconds(3);
        b.stall = std::chrono::seconds(30);
        b.min_bytes_per_second = 1024;
        b.max_bytes = KelvoHTTPBounds::kDefaultMaxBytes;
        return b;
    }();
    return bounds;
}

struct SHTTP::Queue
{
    struct Job
    {
        RequestId id = 0;
        RequestArguments arguments;
    };

    std::mutex lock;
    std::condition_variable wake;      // a job was queued, or closing was set
    std::condition_variable workerEnd; // a worker has ended
    std::deque<Job> pending;
    std::vector<FinishedRequest> finished;
    // finished is not empty (counted in g_ObjectsWithResults); changed under the lock only.
    std::atomic<bool> resultsWaiting{false};
    // The cancel handle of each request a worker runs right now.
    std::unordered_map<RequestId, std::shared_ptr<KelvoHTTPCancel>> running;
    std::size_t idleWorkers = 0;
    std::size_t liveWorkers = 0;
    // Requests made by the stop's handlers, queued or running: closing waits for them.
    std::size_t stopHandlerRequests = 0;
    bool closing = false;
    // Set when the object is gone: nothing finished is kept any more.
    bool closed = false;

    // Called with the lock held.
    void SetResultsWaiting(bool waiting)
    {
        if (resultsWaiting.load(std::memory_order_relaxed) == waiting)
            return;
        resultsWaiting.store(waiting, std::memory_order_release);
        if (waiting)
            g_ObjectsWithResults.fetch_add(1, std::memory_order_release);
        else
            g_ObjectsWithResults.fetch_sub(1, std::memory_order_release);
    }

    void WorkerLoop()
    {
        std::unique_lock guard(lock);
        for (;;)
        {
            ++idleWorkers;
            wake.wait(guard, [this] { return closing || !pending.empty(); });
            --idleWorkers;
            // Closing keeps only the requests of the stop's handlers in the queue.
            if (pending.empty())
                break;
            Job job = std::move(pending.front());
            pending.pop_front();
            auto cancel = std::make_shared<KelvoHTTPCancel>();
            running.emplace(job.id, cancel);
            guard.unlock();
            FinishedRequest done = Perform(job.arguments, OnRefusal::LogAndReportNoResponse, cancel);
            guard.lock();
            running.erase(job.id);
            // A request abandoned at shutdown hands nothing back; one the stop waits for does.
            if (!closing || (job.arguments.madeByStopHandlers && !closed))
            {
                done.id = job.id;
                finished.push_back(std::move(done));
                SetResultsWaiting(true);
            }
            if (job.arguments.madeByStopHandlers)
            {
                --stopHandlerRequests;
                workerEnd.notify_all();
            }
        }
        --liveWorkers;
        workerEnd.notify_all();
    }
};

SHTTP::SHTTP(kelvo::scripting::Engine& engine) : queue_(std::make_shared<Queue>())
{
    cls_ = engine.GetRootNamespace().RegisterClass<SHTTP>("HTTP_S");
    cls_->AddFunction("Request", &SHTTP::Request);
    cls_->AddStaticFunction("RequestSync", &SHTTP::RequestSync);
}

SHTTP::~SHTTP()
{
    Shutdown();
}

void SHTTP::Request(const std::string& uri, std::optional<std::string> endpoint, std::optional<std::string> method,
                    std::optional<std::string> data, std::optional<std::string> contentType,
                    std::optional<bool> compress, std::optional<Headers> headers,
                    std::optional<ScriptFunctionRef> callback)
{
    RequestArguments arguments = WithDefaults(uri, endpoint, method, data, contentType, compress, headers);
    const bool madeByStopHandlers = arguments.madeByStopHandlers;
    const RequestId id = ++lastId_;
    bool startWorker = false;
    {
        std::lock_guard lock(queue_->lock);
        if (queue_->closing)
            throw std::runtime_error("HTTP requests are closed: the package is unloading.");
        if (madeByStopHandlers)
            ++queue_->stopHandlerRequests;
        // The worker gets the arguments and the id; nothing of the script state.
        queue_->pending.push_back(Queue::Job{id, std::move(arguments)});
        // A script that makes thousands of requests gets a queue, never thousands of threads.
        startWorker = queue_->idleWorkers < queue_->pending.size() && workers_.size() < kMaxWorkers;
        if (startWorker)
            ++queue_->liveWorkers;
    }
    if (startWorker)
        workers_.emplace_back([queue = queue_] { queue->WorkerLoop(); });
    queue_->wake.notify_one();
    if (madeByStopHandlers)
        stopHandlerIds_.insert(id);
    callbacks_.emplace(id, callback && *callback ? std::move(*callback) : ScriptFunctionRef());
}

std::unordered_map<std::string, ScriptValue>
SHTTP::RequestSync(const std::string& uri, std::optional<std::string> endpoint, std::optional<std::string> method,
                   std::optional<std::string> data, std::optional<std::string> contentType,
                   std::optional<bool> compress, std::optional<Headers> headers)
{
    const RequestArguments arguments = WithDefaults(uri, endpoint, method, data, contentType, compress, headers);
    FinishedRequest done = Perform(arguments, OnRefusal::Throw);
    std::unordered_map<std::string, ScriptValue> result;
    result.emplace("Status", ScriptValue::Integer(done.status));
    result.emplace("Data", ScriptValue::String(std::move(done.body)));
    return result;
}

void SHTTP::RunResultCallback(const ScriptFunctionRef& callback, std::int32_t status, std::string body)
{
    std::vector<ScriptValue> args;
    args.reserve(2);
    args.push_back(ScriptValue::Integer(status));
    args.push_back(ScriptValue::String(std::move(body)));
    try
    {
        ScriptValue ignored;
        callback->Call(ignored, args);
    }
    catch (const std::exception& e)
    {
        Log(KelvoLog::Error, "Lua Error on HTTP Request Callback:\n\t%s\n", e.what());
    }
}

void SHTTP::DeliverResults()
{
    // Nothing finished: no lock taken.
    if (!queue_->resultsWaiting.load(std::memory_order_acquire))
        return;
    std::vector<FinishedRequest> batch;
    {
        std::lock_guard lock(queue_->lock);
        queue_->SetResultsWaiting(false);
        if (queue_->finished.empty())
            return;
        batch.swap(queue_->finished);
    }
    for (FinishedRequest& done : batch)
    {
        ScriptFunctionRef callback;
        auto it = callbacks_.find(done.id);
        if (it != callbacks_.end())
        {
            callback = std::move(it->second);
            callbacks_.erase(it);
        }
        stopHandlerIds_.erase(done.id);
        if (done.reported && callback)
            RunResultCallback(callback, done.status, std::move(done.body));
    }
}

void SHTTP::Shutdown()
{
    std::vector<std::shared_ptr<KelvoHTTPCancel>> running;
    bool waitForStopHandlers = false;
    {
        std::lock_guard lock(queue_->lock);
        queue_->closing = true;
        // What the stop's handlers asked for (a flush on unload) is carried out and answered; the
        // rest is abandoned.
        std::erase_if(queue_->pending, [](const Queue::Job& job) { return !job.arguments.madeByStopHandlers; });
        std::erase_if(queue_->finished, [this](const FinishedRequest& done) { return !MadeByStopHandlers(done.id); });
        queue_->SetResultsWaiting(!queue_->finished.empty());
        for (auto& [id, cancel] : queue_->running)
            if (!MadeByStopHandlers(id))
                running.push_back(cancel);
        waitForStopHandlers = queue_->stopHandlerRequests > 0;
    }
    queue_->wake.notify_all();
    if (!running.empty() || waitForStopHandlers)
        Log(KelvoLog::Debug, "Waiting HTTP Request to finish...");
    if (!running.empty())
    {
        // Ending a connection can wait for a connect under way (its own time-out), so it is done
        // beside this thread, which only waits a bounded time below.
        std::thread([running = std::move(running)] {
            for (const auto& cancel : running)
                cancel->Cancel();
        }).detach();
    }
    if (waitForStopHandlers)
    {
        // Each ends within its own bounds, or at once by a second stop or the forced stop; those
        // still queued behind a worker that has not let go yet are then dropped.
        {
            std::unique_lock lock(queue_->lock);
            while (queue_->stopHandlerRequests > 0 && !StopAbandonsRequest(true))
                queue_->workerEnd.wait_for(lock, std::chrono::milliseconds(100));
            if (queue_->stopHandlerRequests > 0)
            {
                queue_->stopHandlerRequests -= queue_->pending.size();
                queue_->pending.clear();
            }
        }
        // Their answers reach the handlers' callbacks while the package's scripts still exist.
        DeliverResults();
    }
    if (!workers_.empty())
    {
        std::unique_lock lock(queue_->lock);
        const bool ended = queue_->workerEnd.wait_for(lock, std::chrono::milliseconds(kShutdownWaitMs),
                                                      [this] { return queue_->liveWorkers == 0; });
        lock.unlock();
        if (!ended)
            Log(KelvoLog::Warning, "An HTTP Request did not end in time; it is left to end by itself.");
        for (std::thread& worker : workers_)
        {
            if (ended)
                worker.join();
            else
                worker.detach(); // it holds only the shared queue, never the package
        }
        workers_.clear();
    }
    // Whatever finishes from now on (a request the second stop ended late) has nobody to run for.
    {
        std::lock_guard lock(queue_->lock);
        queue_->closed = true;
        queue_->finished.clear();
        queue_->SetResultsWaiting(false);
    }
    // The other callbacks are released here, on the main thread, without being run.
    callbacks_.clear();
    stopHandlerIds_.clear();
}
