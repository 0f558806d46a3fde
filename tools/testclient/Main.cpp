// KelvoTestClient: drives one connection to a server from standard input, reporting on standard output.
#include <iostream>

#include "tools/testclient/Commands.h"

int main()
{
    std::ios::sync_with_stdio(false);
    kelvo::testclient::RunCommandLoop(std::cin, std::cout);
    return 0;
}
