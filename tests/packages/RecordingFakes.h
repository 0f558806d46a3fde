// Recorders shared by the package and script-API tests and benchmarks: the lines the logger
// writes and the messages the server broadcasts. No test framework, so benchmarks can use them.
#pragma once

#include "network/PacketBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::test
{
struct RecordedLine
{
    int level;
    std::string text;
};

inline std::vector<RecordedLine>& RecordedLines()
{
    static std::vector<RecordedLine> lines;
    return lines;
}

class BroadcastRecorder final : public kelvo::network::MessageSink
{
public:
    void Broadcast(const uint8_t* data, uint32_t size, int32_t flags) override
    {
        messages.emplace_back(data, data + size);
        this->flags.push_back(flags);
    }
    // Kept apart from the broadcasts; answered as if the connection were gone.
    int32_t SendToClient(uint32_t target, const uint8_t* data, uint32_t size, int32_t) override
    {
        direct.emplace_back(target, std::vector<uint8_t>(data, data + size));
        return 3;
    }
    std::vector<std::vector<uint8_t>> messages;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> direct;
    std::vector<int32_t> flags;
};
} // namespace kelvo::test
