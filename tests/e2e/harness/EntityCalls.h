// The bytes a client sends to call a method of an entity, for end-to-end tests that speak for a
// player: [2][3 unused][u32 entity][u8 method][3 unused][arguments in their wire forms].
#pragma once

#include "network/WireForms.h"

#include <cstdint>
#include <vector>

namespace kelvo::e2e
{
// `write` adds the arguments to the writer; the message is cut to what was written.
template <class Write>
std::vector<uint8_t> EntityCallWith(uint32_t entity, uint8_t method, Write&& write, std::size_t capacity = 512)
{
    std::vector<uint8_t> message(capacity);
    kelvo::network::NetWriter w(message.data(), message.size());
    w.Write(uint8_t{2});
    w.WriteZeros(3);
    w.Write(entity);
    w.Write(method);
    w.WriteZeros(3);
    write(w);
    message.resize(w.Size());
    return message;
}
} // namespace kelvo::e2e
