// The hand-over between the transfer's worker threads (the requirements request, large
// downloads) and the client's main thread, which alone changes the transfer's state.
#pragma once

#include "foundation/FileRequirement.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct KelvoHTTPBounds;

namespace kelvo::client
{

// What the client reads over HTTP from a server or a lookup service is bounded: an answer held in
// memory whole (the requirement lists, the host-name lookup, the heartbeat's reply) takes at most
// kAnswerMaxBytes and a file its listed size; any of them fails when fewer than kMinBytesPerSecond
// bytes a second moved over the last span of its silence bound (nothing at all included), or when
// its connection, TLS handshake included, takes longer than that span (10 s at most).
inline constexpr uint64_t kAnswerMaxBytes = 64ull << 20;
inline constexpr uint64_t kMinBytesPerSecond = 1024;
// Those bounds with `stallSeconds` of silence and `maxBytes`; abandoned at once once the program
// is stopping (SetClientStopping) or, with `whileConnected`, once the connection has ended.
KelvoHTTPBounds ClientHTTPBounds(float stallSeconds, uint64_t maxBytes, bool whileConnected);
// Set when the program is asked to stop: every HTTP request of the client under way ends at once.
void SetClientStopping(bool stopping);
bool ClientStopping();
// A mark that a request (or a store install) runs on a thread of its own: whatever holds a copy
// counts as under way until the last copy is gone. ClientHTTPBounds puts one in the bounds it
// makes, which the request keeps until it has written its last line.
std::shared_ptr<void> MarkRequestUnderWay();
// Waits until no request is under way or `limit` has passed; how many still are. The program calls
// it after a stop, so the line of a request the stop abandoned is written before it exits.
int WaitForClientRequests(std::chrono::milliseconds limit);

struct DownloadResult
{
    bool ok = false;
    KelvoFileRequirement record;
    std::string destination;
    std::string temporary;
};

// Results arrive tagged with the connection they belong to; a result of an earlier connection is
// dropped when taken. Shared with the worker threads, so it outlives the client.
struct TransferMailbox
{
    std::mutex lock;
    uint64_t generation = 0;
    // The "/requirements" reply: empty text when the request failed.
    std::optional<std::string> requirements;
    std::vector<DownloadResult> downloads;
};

std::shared_ptr<TransferMailbox> NewTransferMailbox();
// Starts a new connection's generation: everything still queued is dropped.
void NextTransferGeneration(TransferMailbox& mailbox);
// Asks the server's HTTP port for the requirements; the reply lands in the mailbox (empty text when
// the request failed, with an Error line saying why: a silence of `stallSeconds`, too slow a pace,
// more than kAnswerMaxBytes).
void RequestRequirements(const std::shared_ptr<TransferMailbox>& mailbox, const std::string& host,
                         float stallSeconds);
// The query of the "/file" route for a required file, its path percent-encoded.
std::string FileRoute(const std::string& path, uint8_t kind);

} // namespace kelvo::client
