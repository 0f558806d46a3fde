// Stand-in for the command-line tool while it is not built: does nothing, prints nothing.
#include "foundation/KelvoCLI.h"

namespace KelvoCLI
{
void Run() {}

void RunOnce(const std::string&) {}
} // namespace KelvoCLI
