// The hand-over between the transfer's worker threads (the requirements request, large
// downloads) and the client's main thread, which alone changes the transfer's state.
#pragma once

#include "foundation/FileRequirement.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::client
{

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
// Asks the server's HTTP port for the requirements; the reply lands in the mailbox.
void RequestRequirements(const std::shared_ptr<TransferMailbox>& mailbox, const std::string& host);
// The query of the "/file" route for a required file, its path percent-encoded.
std::string FileRoute(const std::string& path, uint8_t kind);

} // namespace kelvo::client
