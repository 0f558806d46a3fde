// The per-package HTTP object behind the script table HTTP: requests on threads of their own,
// results handed back to the main thread through a small locked queue.
#include "scripting/api/SHTTP.h"

#include "content/HTTPClient.h"
#include "foundation/Log.h"
#include "scripting/Engine.h"
#include "scripting/ScriptClass.h"
#include "scripting/binding/Binding.h"

#include <mutex>
#include <stdexcept>

using kelvo::scripting::ScriptFunctionRef;
using kelvo::scripting::ScriptValue;

struct SHTTP::Queue
{
    std::mutex lock;
    std::vector<FinishedRequest> finished;
};

namespace
{
// The request's arguments with their defaults filled in.
struct RequestArguments
{
    std::string uri;
    std::string endpoint;
    std::string method;
    std::string data;
    std::string contentType;
    bool compress = false;
    SHTTP::Headers headers;
};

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
    return a;
}

// Performs one request through the HTTP client. An address the client cannot take at all (a
// scheme other than http and https) is logged and counts as "no response": it must never leave
// a request thread, and never end a synchronous script call with anything but a result.
SHTTP::FinishedRequest Perform(const RequestArguments& a)
{
    SHTTP::FinishedRequest result;
    KelvoHTTPCallbacks callbacks;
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
        Log(KelvoLog::Error, "Failed to run HTTP Request: '%s%s'. %s", a.uri.c_str(),
            KelvoHTTP::StripQuery(a.endpoint).c_str(), e.what());
        result = SHTTP::FinishedRequest{};
        result.reported = true;
    }
    return result;
}
} // namespace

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
    const RequestId id = ++lastId_;
    // The thread gets the arguments, its id and the queue; nothing of the script state.
    auto thread = std::make_unique<std::thread>([queue = queue_, id, arguments = std::move(arguments)] {
        FinishedRequest done = Perform(arguments);
        done.id = id;
        std::lock_guard lock(queue->lock);
        queue->finished.push_back(std::move(done));
    });
    Running running;
    running.thread = std::move(thread);
    if (callback && *callback)
        running.callback = std::move(*callback);
    running_.emplace(id, std::move(running));
}

std::unordered_map<std::string, ScriptValue>
SHTTP::RequestSync(const std::string& uri, std::optional<std::string> endpoint, std::optional<std::string> method,
                   std::optional<std::string> data, std::optional<std::string> contentType,
                   std::optional<bool> compress, std::optional<Headers> headers)
{
    const RequestArguments arguments = WithDefaults(uri, endpoint, method, data, contentType, compress, headers);
    FinishedRequest done = Perform(arguments);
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
    std::vector<FinishedRequest> batch;
    {
        std::lock_guard lock(queue_->lock);
        if (queue_->finished.empty())
            return;
        batch.swap(queue_->finished);
    }
    for (FinishedRequest& done : batch)
    {
        ScriptFunctionRef callback;
        auto it = running_.find(done.id);
        if (it != running_.end())
        {
            // The thread has queued its result, so it is ending: joining it now keeps a
            // long-running server from piling up finished threads.
            if (it->second.thread && it->second.thread->joinable())
                it->second.thread->join();
            callback = std::move(it->second.callback);
            running_.erase(it);
        }
        if (done.reported && callback)
            RunResultCallback(callback, done.status, std::move(done.body));
    }
}

void SHTTP::Shutdown()
{
    for (auto& [id, running] : running_)
    {
        if (running.thread && running.thread->joinable())
        {
            Log(KelvoLog::Debug, "Waiting HTTP Request to finish...");
            running.thread->join();
        }
    }
    // The callbacks are released here, on the main thread, without being run.
    running_.clear();
    std::lock_guard lock(queue_->lock);
    queue_->finished.clear();
}
