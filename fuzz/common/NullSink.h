// A message sink for fuzz targets that drive the server without a network: it takes every message
// the handlers write in full and discards it.
#pragma once

#include "network/Senders.h"

#include <cstdint>

namespace kelvo::fuzz
{
struct NullSink : kelvo::network::MessageSink
{
    void Broadcast(const uint8_t*, uint32_t, int32_t) override {}
    int32_t SendToClient(uint32_t, const uint8_t*, uint32_t, int32_t) override { return 1; }
};
} // namespace kelvo::fuzz
