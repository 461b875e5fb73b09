// Runs a program with the system's random number generator failing:
//   velmora-without-random PROGRAM [ARGUMENT...]

#include <unistd.h>

#include <cstdio>

#include "DenyGetrandom.h"

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: velmora-without-random PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (!testsupport::DenyGetrandom())
    {
        std::perror("seccomp");
        return 77;
    }
    execv(argv[1], argv + 1);
    std::perror("execv");
    return 127;
}
