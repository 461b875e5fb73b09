#pragma once

// Runs two transfer engines, each in a process of its own, against the real
// master server on loopback, and reads what they report.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "MasterProcess.h"

namespace enginetest
{

using namespace std::chrono_literals;

struct PeerOptions
{
    std::vector<std::string> extra; // further engine peer options
};

class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string MasterArg() const;
    // Starts an engine peer with the given options after --master and --session.
    std::unique_ptr<testsupport::ChildProcess> StartPeer(uint64_t session, std::vector<std::string> options);

    std::string TempPath(const std::string& name) const { return m_dir + "/" + name; }
    static void WriteRandomFile(const std::string& path, uint64_t size);
    static bool SameContent(const std::string& a, const std::string& b);

    // The event lines a peer printed (STATUS, OFFER, PROGRESS, ...), debug lines left out.
    static std::vector<std::string> Events(const testsupport::ChildProcess& p);
    // A peer's bound UDP port, from its diagnostic line "NetThread::Entry: INT: 127.0.0.1:PORT"
    // (the peer must run with --debug); 0 until that line has been read.
    static uint16_t BoundPort(const testsupport::ChildProcess& p);

    testing_master::MasterProcess m_master;
    std::string m_dir;
};

} // namespace enginetest
