// Building the package signals in the shared outgoing buffer and broadcasting them.
#include "packages/PackageSignals.h"

#include "foundation/Log.h"
#include "network/MessageKinds.h"
#include "network/PacketBuffer.h"
#include "packages/PackageList.h"

using kelvo::network::OutgoingMessage;

// A server counts as existing when the server_exists hook says so; with no hook set, it exists
// exactly when a message sink is set.
bool ServerExists()
{
    auto& hook = PackageServices().server_exists;
    return hook ? hook() : kelvo::network::GetMessageSink() != nullptr;
}

namespace
{
// Every package signal begins with this kind byte, followed by one byte for the signal number.
constexpr uint8_t kSignalKind = 3;

void WriteHeader(OutgoingMessage& msg, uint8_t signal)
{
    msg.Writer().WriteU8(kSignalKind);
    msg.Writer().WriteU8(signal);
}
} // namespace

void SendPackageNameSignal(uint8_t signal, const std::string& name)
{
    if (!ServerExists())
        return;
    // Only signal 5 is logged as a hot reload; any other number, 6 included, is logged as a
    // reload.
    Log(KelvoLog::Verbose, signal == 5 ? "HotReloading Package '%s' on clients." : "Reloading Package '%s' on clients.",
        name.c_str());
    OutgoingMessage msg;
    WriteHeader(msg, signal);
    msg.Writer().WriteString(name);
    msg.Broadcast(kelvo::network::kSendReliable);
}

void SendPackageUnloadNotice(const std::string& name, bool reloading)
{
    if (!ServerExists())
        return;
    OutgoingMessage msg;
    WriteHeader(msg, 7);
    msg.Writer().WriteString(name);
    // The reload flag goes out as one byte: 1 when the package will be loaded again, otherwise 0.
    msg.Writer().WriteU8(reloading ? 1 : 0);
    msg.Broadcast(kelvo::network::kSendReliable);
}

void SendScriptingFilesSignal(const std::vector<std::string>& paths, const std::vector<uint32_t>& hashes,
                              const std::vector<uint32_t>& sizes)
{
    if (!ServerExists())
        return;
    OutgoingMessage msg;
    auto& w = msg.Writer();
    WriteHeader(msg, 14);
    // Each list goes out as its own count followed by its items, in the order paths, hashes,
    // sizes.
    w.WriteCount(paths.size());
    for (const auto& p : paths)
        w.WriteString(p);
    w.WriteCount(hashes.size());
    for (uint32_t h : hashes)
        w.WriteU32(h);
    w.WriteCount(sizes.size());
    for (uint32_t s : sizes)
        w.WriteU32(s);
    // A list too large for the buffer is refused (logged) by Broadcast, never sent truncated.
    msg.Broadcast(kelvo::network::kSendReliable);
}
