// Placeholder logger (replaced by the real one).
#include "foundation/Log.h"
#include <cstdarg>
#include <cstdio>
void Log(int, const char* format, ...)
{
    va_list a;
    va_start(a, format);
    std::vprintf(format, a);
    va_end(a);
    std::printf("\n");
}
