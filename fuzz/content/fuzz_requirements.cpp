// libFuzzer target: the requirement lists' byte form, as a client reads it from "/requirements".
// Bytes that parse are a whole list set; writing that set again must give the same bytes.
#include "common/FuzzSupport.h"
#include "content/Requirements.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (kelvo::fuzz::QuietLogging(), true);
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    KelvoRequirementLists lists;
    if (!ParseRequirements(bytes, lists))
        return 0;
    if (SerializeRequirements(lists) != bytes)
        std::abort();
    return 0;
}
