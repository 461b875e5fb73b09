/*
 * Starts a private dbus-daemon for one test. The constructor writes a config into a fresh
 * temporary folder that puts the socket at <folder>/bus, forks the daemon and reads the address it
 * prints; an empty address means it did not start. The destructor stops and reaps the daemon and
 * removes the socket, the config and the folder.
 */
#include "PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

constexpr int ADDRESS_WAIT_MS = 10000;
constexpr size_t ADDRESS_MAX_LENGTH = 4096;

const char CONFIG_TEMPLATE_HEAD[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:path=";
const char CONFIG_TEMPLATE_TAIL[] =
    "/bus</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// Reads one line from fd, waiting at most ADDRESS_WAIT_MS in all.
std::string ReadLine(int fd)
{
    std::string line;
    // Gives up with an empty string on timeout, end of file, a read error or a line of 4096 bytes
    // or more; each byte gets its own wait.
    while (line.size() < ADDRESS_MAX_LENGTH) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ADDRESS_WAIT_MS) <= 0)
            return {};
        char c = 0;
        if (read(fd, &c, 1) != 1)
            return {};
        if (c == '\n')
            return line;
        line += c;
    }
    return {};
}

} // namespace

PrivateBus::PrivateBus()
{
    char folderTemplate[] = "/tmp/velmora-bus-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr)
        return;
    m_folder = folderTemplate;
    const std::string config = m_folder + "/bus.conf";
    std::ofstream(config) << CONFIG_TEMPLATE_HEAD << m_folder << CONFIG_TEMPLATE_TAIL;

    const std::string configArgument = "--config-file=" + config;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    m_daemon = fork();
    if (m_daemon == 0) {
        // dup2 clears close-on-exec on the copy, so only standard output carries the pipe into the
        // daemon, which prints its address there.
        dup2(out[1], STDOUT_FILENO);
        // Its complaints about resource limits are noise here; a daemon that
        // does not start shows as a missing address.
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2(devNull, STDERR_FILENO);
        execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1",
               configArgument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // If the parent kept its write end open, a daemon that dies would leave the read waiting for
    // the full timeout instead of ending at end of file.
    close(out[1]);
    if (m_daemon > 0)
        m_address = ReadLine(out[0]);
    close(out[0]);
}

PrivateBus::~PrivateBus()
{
    if (m_daemon > 0) {
        kill(m_daemon, SIGTERM);
        waitpid(m_daemon, nullptr, 0);
    }
    if (!m_folder.empty()) {
        unlink((m_folder + "/bus").c_str());
        unlink((m_folder + "/bus.conf").c_str());
        rmdir(m_folder.c_str());
    }
}
