#include "DatagramBatch.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "SocketUtil.h"

namespace
{

// A run leaves the host as one burst, and a router whose queue is nearly full may drop it
// whole; 16 datagrams (about 22 KB) keep most of the gain without losing a window at once.
// The kernel takes at most 64, and a UDP datagram over IPv4 carries at most 65507 bytes.
constexpr size_t MAX_SEGMENTS = 16;
constexpr size_t MAX_RUN_BYTES = 65507;

// A message of one buffer to or from an IPv4 address, with room for one control item.
msghdr MakeMessage(sockaddr_in& address, iovec& io, char* control, size_t controlLen)
{
    msghdr msg{};
    msg.msg_name = &address;
    msg.msg_namelen = sizeof address;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = controlLen;
    return msg;
}

} // namespace

DatagramBatch::DatagramBatch(int socket) : m_socket(socket)
{
    m_bytes.reserve(MAX_RUN_BYTES);
}

void DatagramBatch::Add(const uint8_t* data, size_t len, const sockaddr_in& to)
{
    if (len == 0 || len > MAX_RUN_BYTES)
    {
        Flush();
        (void)sendto(m_socket, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return;
    }
    if (m_count > 0 &&
        (!SameAddress(to, m_to) || m_runEnded || len > m_segmentSize || m_count == MAX_SEGMENTS ||
         m_bytes.size() + len > MAX_RUN_BYTES))
        Flush();
    if (m_count == 0)
    {
        m_to = to;
        m_segmentSize = len;
    }
    m_runEnded = len < m_segmentSize;
    m_bytes.insert(m_bytes.end(), data, data + len);
    ++m_count;
}

void DatagramBatch::Flush()
{
    if (m_count == 0)
        return;
    if (m_count == 1 || !m_segmentedSend)
        SendEach();
    else
    {
        iovec io{m_bytes.data(), m_bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr msg = MakeMessage(m_to, io, control, sizeof control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(m_segmentSize);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        if (sendmsg(m_socket, &msg, 0) < 0 &&
            (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
        {
            // No segmented sends on this kernel or route: from now on one datagram at a time.
            m_segmentedSend = false;
            SendEach();
        }
    }
    m_bytes.clear();
    m_count = 0;
    m_runEnded = false;
}

void DatagramBatch::SendEach()
{
    for (size_t offset = 0; offset < m_bytes.size(); offset += m_segmentSize)
    {
        const size_t len = m_bytes.size() - offset < m_segmentSize ? m_bytes.size() - offset : m_segmentSize;
        (void)sendto(m_socket, m_bytes.data() + offset, len, 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
    }
}

void EnableJoinedReceive(int socket)
{
    const int join = 1;
    (void)setsockopt(socket, SOL_UDP, UDP_GRO, &join, sizeof join);
}

ssize_t ReceiveRun(int socket, uint8_t* buffer, size_t capacity, sockaddr_in& from, size_t& segmentSize)
{
    segmentSize = 0;
    iovec io{buffer, capacity};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg = MakeMessage(from, io, control, sizeof control);
    const ssize_t len = recvmsg(socket, &msg, 0);
    if (len < 0)
        return -1;
    if ((msg.msg_flags & MSG_TRUNC) != 0)
    {
        errno = EMSGSIZE;
        return -1;
    }
    if (msg.msg_namelen < sizeof from || from.sin_family != AF_INET)
    {
        errno = EAFNOSUPPORT;
        return -1;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int)))
        {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            segmentSize = size > 0 ? static_cast<size_t>(size) : 0;
        }
    }
    return len;
}
