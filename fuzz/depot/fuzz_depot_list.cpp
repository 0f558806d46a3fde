// libFuzzer target: arbitrary bytes as a Depot store list. A list that does not parse or has the
// wrong shape must end in a caught error, never a crash.
#include "content/Depot.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nlohmann::json list = nlohmann::json::parse(data, data + size, nullptr, false);
    if (list.is_discarded())
        return 0;
    for (const KelvoDepotFilterType filter : {KelvoDepotFilterType::Package, KelvoDepotFilterType::AssetPack})
    {
        KelvoDepotItems items;
        try
        {
            ReadDepotList(list, filter, items);
        }
        catch (const std::exception&)
        {
            // The list reader's refusals are exceptions the update check catches and logs.
        }
    }
    return 0;
}
