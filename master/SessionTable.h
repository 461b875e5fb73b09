#pragma once

// The master server's memory: for each session identifier, the clients that
// announced it (at most two), kept in the order in which they were last heard.
//
// The table is bounded. A session silent for longer than the idle limit is
// forgotten; when the table is full and a new session arrives, the session
// heard from least recently is evicted to make room. Real clients announce
// about once a second, so a flood has to bring in more new sessions than the
// capacity within one second to push a waiting client out, and even then the
// client's next announcement brings its session back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "Protocol.h"

namespace master
{

using Clock = std::chrono::steady_clock;

constexpr size_t MAX_SESSIONS = 65536;
constexpr Clock::duration SESSION_IDLE_LIMIT = std::chrono::seconds(60);
constexpr size_t CLIENTS_PER_SESSION = 2;

struct ClientInfo
{
    proto::Endpoint internal; // as the client announced it
    proto::Endpoint external; // the announcement's source
};

enum class AnnounceOutcome
{
    WAITING,   // the announcer is alone in its session
    PAIRED,    // the announcer has a peer, which is returned
    SESSION_FULL, // two other clients hold the session: the announcer is not paired
};

struct AnnounceResult
{
    AnnounceOutcome outcome = AnnounceOutcome::WAITING;
    ClientInfo peer;          // valid with PAIRED
    bool newlyPaired = false; // this announcement completed the pair
};

class SessionTable
{
public:
    explicit SessionTable(size_t capacity = MAX_SESSIONS, Clock::duration idleLimit = SESSION_IDLE_LIMIT);

    // Records an announcement heard at `now` and tells whom the announcer meets.
    AnnounceResult Announce(uint64_t sessionId, const ClientInfo& client, Clock::time_point now);

    // Forgets every session not heard from since `now` minus the idle limit.
    void Expire(Clock::time_point now);

    size_t GetSize() const { return m_index.size(); }
    size_t GetCapacity() const { return m_capacity; }

private:
    struct Session
    {
        uint64_t id = 0;
        ClientInfo clients[CLIENTS_PER_SESSION];
        size_t count = 0;
        Clock::time_point lastHeard;
    };

    using AgeList = std::list<Session>; // least recently heard first

    // Session identifiers come from the network: the hash is keyed with a
    // random value so that nobody can aim them all at one bucket.
    struct KeyedHash
    {
        uint64_t key = 0;
        size_t operator()(uint64_t id) const;
    };

    void Touch(AgeList::iterator it, Clock::time_point now);
    void Erase(AgeList::iterator it);

    size_t m_capacity;
    Clock::duration m_idleLimit;
    AgeList m_byAge;
    std::unordered_map<uint64_t, AgeList::iterator, KeyedHash> m_index;
};

} // namespace master
