/*
 * Builds Options from the command line, starting from the defaults and walking the arguments in
 * order, each option followed by its value. Every value is checked before it is stored, and the
 * first bad one stops parsing and fills error. A later repeat of an option overrides an earlier
 * one.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Protocol.h"

namespace master
{

namespace
{

constexpr unsigned long MAX_PORT = 65535;
constexpr int HEX_BASE = 16;
constexpr int DECIMAL_BASE = 10;
constexpr size_t MAX_VERSION_DIGITS = 8;

// Every character is checked before strtoul runs, because strtoul would otherwise accept leading
// spaces, a sign, or a "0x" prefix in base 16. For example, " 5", "+5" and "0x0x1" are all
// rejected, and "65536" fails the limit check for a port.
bool ParseUnsigned(const char* text, int base, unsigned long limit, unsigned long& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    for (const char* c = text; *c != '\0'; ++c)
    {
        const int ch = static_cast<unsigned char>(*c);
        if (base == HEX_BASE ? !std::isxdigit(ch) : !std::isdigit(ch))
            return false; // no sign, space or second prefix
    }
    // errno is cleared first so that an ERANGE overflow from strtoul can be told apart from an
    // earlier error.
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text, &end, base);
    return errno == 0 && end != text && *end == '\0' && value <= limit;
}

// A 32-bit version in hexadecimal, with or without "0x": 0x000A0000, 000a0000.
bool ParseVersion(const char* text, uint32_t& version)
{
    // Only one prefix is stripped, so "0x0x1" leaves "0x1", whose 'x' then fails the digit check.
    if (text != nullptr && (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0))
        text += 2;
    // At most eight hexadecimal digits fit in 32 bits, and leading zeros count toward that limit:
    // "000A0000" passes, but "000000001" is rejected.
    if (text == nullptr || std::strlen(text) > MAX_VERSION_DIGITS)
        return false;
    unsigned long value = 0;
    if (!ParseUnsigned(text, HEX_BASE, UINT32_MAX, value))
        return false;
    version = static_cast<uint32_t>(value);
    return true;
}

} // namespace

const char* GetUsage()
{
    return "Usage: velmora-master [--bind ADDR] [--port N] [--min-version V] [--latest-version V]\n"
           "\n"
           "  --bind ADDR          IPv4 address to listen on (default 0.0.0.0)\n"
           "  --port N             UDP port to listen on (default 22999; 0 lets the system choose)\n"
           "  --min-version V      answer announcements below version V (hexadecimal) as obsolete\n"
           "                       (default 0: none is obsolete)\n"
           "  --latest-version V   the latest client version (hexadecimal) named in that answer\n"
           "                       (default the version of this build's client)\n"
           "  --help               show this text\n";
}

ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    // Everything is reset first, so fields not named on the command line hold the defaults and not
    // whatever the caller's Options held before.
    options = Options();
    options.port = proto::MASTER_SERVER_PORT;
    options.latestVersion = proto::PROTO_CLIENT_VERSION;

    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        // Help wins over options that come after it, but a bad option that comes before it has
        // already returned FAILED.
        if (name == "--help" || name == "-h")
            return ParseResult::HELP;

        if (name != "--bind" && name != "--port" && name != "--min-version" && name != "--latest-version")
        {
            error = "unknown option " + name;
            return ParseResult::FAILED;
        }
        // Every option other than help takes a value, so one at the end of the arguments is an
        // error.
        if (i + 1 >= argc)
        {
            error = "option " + name + " needs a value";
            return ParseResult::FAILED;
        }
        const char* value = argv[++i];

        if (name == "--bind")
        {
            // The parsed address serves only to validate the value, and the text itself is what
            // gets stored.
            in_addr parsed{};
            if (inet_pton(AF_INET, value, &parsed) != 1)
            {
                error = std::string("not an IPv4 address: ") + value;
                return ParseResult::FAILED;
            }
            options.bindAddress = value;
        }
        else if (name == "--port")
        {
            unsigned long port = 0;
            if (!ParseUnsigned(value, DECIMAL_BASE, MAX_PORT, port))
            {
                error = std::string("not a port number: ") + value;
                return ParseResult::FAILED;
            }
            options.port = static_cast<uint16_t>(port);
        }
        else
        {
            // The same parse serves both version options, and the ternary picks which field
            // receives the result.
            uint32_t version = 0;
            if (!ParseVersion(value, version))
            {
                error = std::string("not a hexadecimal version: ") + value;
                return ParseResult::FAILED;
            }
            (name == "--min-version" ? options.minVersion : options.latestVersion) = version;
        }
    }
    return ParseResult::RUN;
}

} // namespace master
