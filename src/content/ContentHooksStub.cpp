// Wiring of the content subsystem while the host's hooks are not part of the build: only the
// server-present switch is set.
#include "content/AssetPack.h"
#include "content/ContentLoading.h"

void InstallContentHooks()
{
    SetContentServerPresent(true);
}
