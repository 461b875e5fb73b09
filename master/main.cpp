// velmora-master: the UDP rendezvous server that pairs two clients announcing
// the same session identifier.

#include <cstdio>
#include <string>

#include "MasterServer.h"
#include "Options.h"
#include "ShutdownSignal.h"

namespace
{

// Usage errors exit with 2, which keeps them apart from the code 1 used for startup and socket
// failures.
constexpr int EXIT_USAGE = 2;

} // namespace

int main(int argc, char** argv)
{
    master::Options options;
    std::string error;
    switch (master::ParseOptions(argc, argv, options, error))
    {
    case master::ParseResult::HELP:
        std::fputs(master::GetUsage(), stdout);
        return 0;
    case master::ParseResult::FAILED:
        std::fprintf(stderr, "velmora-master: %s\n%s", error.c_str(), master::GetUsage());
        return EXIT_USAGE;
    case master::ParseResult::RUN:
        break;
    }

    sigset_t waitMask;
    // Handlers are installed before the socket is opened, so a signal that arrives early stays
    // pending and is delivered at the first ppoll, where the loop then stops.
    if (!master::InstallShutdownHandlers(waitMask))
    {
        std::perror("velmora-master: signal handlers");
        return 1;
    }

    // Without a capacity argument, the server gets the full MAX_SESSIONS table.
    master::MasterServer server(options);
    if (!server.Open(error))
    {
        std::fprintf(stderr, "velmora-master: %s\n", error.c_str());
        return 1;
    }
    std::printf("velmora-master: listening on %s\n", server.GetBoundText().c_str());
    std::fflush(stdout);

    // Run returns false only after a ppoll failure, which has already been reported on stderr.
    if (!server.Run(waitMask))
        return 1;
    std::printf("velmora-master: stopped\n");
    std::fflush(stdout);
    return 0;
}
