// Entry point (placeholder).
#include "foundation/Log.h"
int main()
{
    Log(KelvoLog::Display, "%s", "start");
    return 0;
}
