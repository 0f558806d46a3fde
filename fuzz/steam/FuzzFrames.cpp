// Fuzz target: the layer's frame decoder and the ticket verifier, both fed bytes from peers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/steam/AuthTicket.h"
#include "platform/steam/Frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool secretSet = (setenv(kelvo::steam::kAuthSecretVariable, "fuzz", 1), true);
    (void)secretSet;
    if (auto frame = kelvo::steam::frames::Decode(data, size))
    {
        volatile size_t sink = frame->payloadSize + frame->text.size();
        (void)sink;
    }
    kelvo::steam::VerifyAuthTicket(data, size, 76561190000000001ull);
    return 0;
}
