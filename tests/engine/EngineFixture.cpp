#include "EngineFixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace enginetest
{

void EngineTest::SetUp()
{
    char pattern[] = "/tmp/velmora-engine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    std::string error;
    ASSERT_TRUE(m_master.Start(error)) << error;
}

void EngineTest::TearDown()
{
    if (!m_dir.empty())
        std::system(("rm -rf '" + m_dir + "'").c_str());
}

std::string EngineTest::MasterArg() const
{
    return "127.0.0.1:" + std::to_string(m_master.GetPort());
}

std::unique_ptr<testsupport::ChildProcess> EngineTest::StartPeer(uint64_t session, std::vector<std::string> options)
{
    std::vector<std::string> argv = {VELMORA_ENGINE_PEER_PATH, "--master", MasterArg(), "--session",
                                     std::to_string(session), "--debug"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto p = std::make_unique<testsupport::ChildProcess>(argv);
    std::string error;
    EXPECT_TRUE(p->Start(error)) << error;
    return p;
}

void EngineTest::WriteRandomFile(const std::string& path, uint64_t size)
{
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(size * 7919 + 17);
    std::vector<uint64_t> block(8192);
    uint64_t left = size;
    while (left > 0)
    {
        for (auto& w : block)
            w = rng();
        const uint64_t n = std::min<uint64_t>(left, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

bool EngineTest::SameContent(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;)
    {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount())
            return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
        if (fa.gcount() == 0)
            return true;
    }
}

std::vector<std::string> EngineTest::Events(const testsupport::ChildProcess& p)
{
    static const char* kinds[] = {"STATUS ", "ERROR ", "PROGRESS ", "COMPLETE", "OFFER ",
                                  "ACCEPTED", "DENIED", "OBSOLETE ", "EXIT "};
    std::vector<std::string> out;
    for (const std::string& l : p.Lines())
        for (const char* k : kinds)
            if (l.rfind(k, 0) == 0)
            {
                out.push_back(l);
                break;
            }
    return out;
}

uint16_t EngineTest::BoundPort(const testsupport::ChildProcess& p)
{
    for (const std::string& l : p.LinesStartingWith("NetThread::Entry: INT: "))
        return static_cast<uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
    return 0;
}

} // namespace enginetest
