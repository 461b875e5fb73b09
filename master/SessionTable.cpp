/*
 * Keeps sessions in a list ordered by when they were last heard, oldest at the front, and indexes
 * that list through a hash map from session id to list iterator. List iterators stay valid when
 * entries are spliced or other entries are erased, so the map never needs to be updated on a
 * refresh. Announce creates, joins or refreshes a session and moves it to the back, while Expire
 * and eviction both remove from the front.
 */
#include "SessionTable.h"

#include <random>

namespace master
{

namespace
{

uint64_t RandomKey()
{
    std::random_device rd;
    // Two 32-bit draws are combined to fill the 64-bit hash key.
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// The finaliser of SplitMix64: every input bit reaches every output bit.
uint64_t Mix64(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

} // namespace

size_t SessionTable::KeyedHash::operator()(uint64_t id) const
{
    // The id is XORed with the random key and then mixed, so which bucket an id lands in depends
    // on the key.
    return static_cast<size_t>(Mix64(id ^ key));
}

SessionTable::SessionTable(size_t capacity, Clock::duration idleLimit)
    : m_capacity(capacity > 0 ? capacity : 1),
      m_idleLimit(idleLimit),
      m_index(0, KeyedHash{RandomKey()})
{
    m_index.reserve(m_capacity);
}

AnnounceResult SessionTable::Announce(uint64_t sessionId, const ClientInfo& client, Clock::time_point now)
{
    AnnounceResult result;

    auto found = m_index.find(sessionId);
    if (found == m_index.end())
    {
        // Idle sessions are dropped before the capacity check, so only live sessions are evicted,
        // and the one evicted is the least recently heard.
        Expire(now);
        if (m_index.size() >= m_capacity)
            Erase(m_byAge.begin());
        Session s;
        s.id = sessionId;
        s.clients[0] = client;
        s.count = 1;
        s.lastHeard = now;
        m_byAge.push_back(s);
        m_index.emplace(sessionId, std::prev(m_byAge.end()));
        return result;
    }

    Session& s = *found->second;
    size_t self = CLIENTS_PER_SESSION;
    // Clients are identified by their external endpoint, so a repeated announcement from the same
    // source refreshes its own slot instead of taking a second one.
    for (size_t i = 0; i < s.count; ++i)
        if (s.clients[i].external == client.external)
            self = i;

    if (self == CLIENTS_PER_SESSION)
    {
        if (s.count == CLIENTS_PER_SESSION)
        {
            result.outcome = AnnounceOutcome::SESSION_FULL;
            return result; // a third client neither joins nor keeps the session alive
        }
        // For example, with count 1 the newcomer gets slot 1, count becomes 2, and the session is
        // newly paired.
        self = s.count++;
        result.newlyPaired = (s.count == CLIENTS_PER_SESSION);
    }

    // The internal address may change between announcements (a new local
    // address); the latest one counts.
    s.clients[self] = client;
    Touch(found->second, now);

    if (s.count == CLIENTS_PER_SESSION)
    {
        result.outcome = AnnounceOutcome::PAIRED;
        result.peer = s.clients[1 - self];
    }
    return result;
}

void SessionTable::Expire(Clock::time_point now)
{
    // The test is strictly greater than, so a session heard exactly the idle limit ago is kept.
    while (!m_byAge.empty() && now - m_byAge.front().lastHeard > m_idleLimit)
        Erase(m_byAge.begin());
}

void SessionTable::Touch(AgeList::iterator it, Clock::time_point now)
{
    it->lastHeard = now;
    m_byAge.splice(m_byAge.end(), m_byAge, it); // iterators stay valid
}

void SessionTable::Erase(AgeList::iterator it)
{
    // The map entry is erased first because it->id is read from the list node that is erased next.
    m_index.erase(it->id);
    m_byAge.erase(it);
}

} // namespace master
