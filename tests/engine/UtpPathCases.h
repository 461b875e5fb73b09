#pragma once

// What the tests of the uTP library on the simulated path (SimulatedUtpPath.h) share: the
// engine's buffers, a sender that always has data, and names for rows of case tables.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SimulatedUtpPath.h"

namespace simpath
{

constexpr int ENGINE_BUFFER = 10485760; // the engine's uTP send and receive buffers
// A first sequence number more than half the sequence space away from 1.
constexpr uint32_t FAR_SEQUENCE = 0xA000;

// A path through one bottleneck: its rate, a round trip without queue, and a queue holding
// queueUs of the rate; the libraries draw FAR_SEQUENCE.
inline PathShape Bottleneck(uint64_t stepUs, uint64_t roundTripUs, uint64_t bytesPerSecond, uint64_t queueUs)
{
    PathShape shape;
    shape.stepUs = stepUs;
    shape.oneWayDelayUs = roundTripUs / 2;
    shape.bytesPerSecond = bytesPerSecond;
    shape.queueBytes = static_cast<size_t>(bytesPerSecond * queueUs / US_PER_S);
    shape.random = FAR_SEQUENCE;
    return shape;
}

inline void UseEngineBuffers(Path& path)
{
    for (Endpoint& e : path.ends)
    {
        utp_context_set_option(e.context, UTP_SNDBUF, ENGINE_BUFFER);
        utp_context_set_option(e.context, UTP_RCVBUF, ENGINE_BUFFER);
    }
}

// Offers the sender's library as much as its window takes.
inline void KeepWriting(Path& path)
{
    static const std::vector<uint8_t> chunk(65536, 0x5a);
    for (int i = 0; i < MAX_STEPS; ++i)
        if (utp_write(path.ends[SENDER].socket, const_cast<uint8_t*>(chunk.data()), chunk.size()) <= 0)
            break;
}

// Steps while the sender keeps writing, until `untilUs` or the sender fails.
inline void RunUntil(Path& path, uint64_t untilUs, const std::function<bool(const Datagram&)>& lost = nullptr)
{
    while (path.nowUs < untilUs && !path.ends[SENDER].failed)
    {
        KeepWriting(path);
        path.Step(lost);
    }
}

// The case tables name their rows by each case's `name`.
struct CaseName
{
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& row) const
    {
        return row.param.name;
    }
};

} // namespace simpath
