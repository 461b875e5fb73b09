// A message bus of the test's own: a dbus-daemon on a socket in a temporary
// folder, started for one test and stopped with it.
#pragma once

#include <string>
#include <sys/types.h>

class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool IsRunning() const { return !m_address.empty(); }
    const std::string& GetAddress() const { return m_address; }

private:
    std::string m_folder;
    std::string m_address;
    pid_t m_daemon = -1;
};
