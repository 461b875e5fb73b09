#pragma once

// The master server's command line.

#include <cstdint>
#include <string>

namespace master
{

struct Options
{
    std::string bindAddress = "0.0.0.0";
    uint16_t port = 0;            // set from proto::MASTER_SERVER_PORT by default; 0 lets the system choose
    uint32_t minVersion = 0;      // announcements below it get PROTO_VERSION_OBSOLETE
    uint32_t latestVersion = 0;   // carried in PROTO_VERSION_OBSOLETE
};

enum class ParseResult
{
    RUN,
    HELP,
    FAILED,
};

// Fills `options` from the arguments; on FAILED `error` says why.
ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error);

const char* GetUsage();

} // namespace master
