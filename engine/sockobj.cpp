/*
 * Opens, reads, writes and closes IPv4 UDP sockets, one kind bound to a local port and the other
 * connected to a single host. The static functions work on a bare descriptor, and the members pass
 * them the object's own. A failed open leaves sock at -1, which later sends and receives turn into
 * -1 results. Both receive paths go through WaitReadable first, and each object closes its socket
 * when destroyed.
 */
#include "sockobj.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {
const socklen_t ADDR_LEN = 16; // sizeof(sockaddr_in)

sockaddr_in wildcardAddress(int port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Keeps the low 16 bits: 65536 becomes 0, which lets the kernel pick a free port.
    a.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    return a;
}
} // namespace

int WaitReadable(int fd, int usec, int sec)
{
    // What select() refuses fails here too, at once: no descriptor, or a
    // negative time-out. (poll() would skip a negative descriptor and sleep
    // out the whole time-out instead.)
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (usec < 0 || sec < 0) {
        errno = EINVAL;
        return -1;
    }
    // poll() rather than select(): a descriptor above FD_SETSIZE must not
    // write past an fd_set. The time-out is rounded up to whole milliseconds
    // and waited in pieces that fit poll()'s int, so long waits do not wrap.
    long long ms = (static_cast<long long>(sec) * 1000000LL + usec + 999) / 1000;
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    for (;;) {
        // For sec = 3000000 the wait is 3000000000 ms: the first piece is 2147483647 and the
        // second the remaining 852516353.
        const int piece = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        p.revents = 0;
        const int r = poll(&p, 1, piece);
        // A signal that interrupts poll() also ends the wait here, with errno EINTR.
        if (r < 0)
            return -1;
        // An error condition on the socket counts as ready too; the receive that follows then
        // reports it.
        if (r > 0)
            return 1;
        ms -= piece;
        if (ms <= 0)
            return 0;
    }
}

// ---------------------------------------------------------------- UdpServer

UdpServer::UdpServer(int p) : UdpServer(p, nullptr) {}

UdpServer::UdpServer(int p, const char* localAddress)
    : port(p), sock(-1), isOpen(false)
{
    std::memset(&peer, 0, sizeof peer);
    sock = ServerOpenSocket(port, localAddress);
    isOpen = sock > 0;
}

UdpServer::~UdpServer()
{
    ServerCloseSocket(sock);
}

int UdpServer::ServerOpenSocket(int port, const char* /*localAddress*/)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    sockaddr_in a = wildcardAddress(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), ADDR_LEN) < 0) {
        // The caller gets only -1, so the descriptor must be closed here or it would leak.
        close(fd);
        return -1;
    }
    return fd;
}

int UdpServer::ServerCloseSocket(int fd)
{
    return close(fd) == 0 ? 0 : -1;
}

int UdpServer::ServerRecvData(int usec, int sec, int fd, char* buffer, sockaddr_in* from)
{
    int w = WaitReadable(fd, usec, sec);
    if (w <= 0)
        return w;
    sockaddr_in src;
    socklen_t len = ADDR_LEN;
    // The buffer must have room for SERVER_RECV_LIMIT bytes, as no size is passed in; the rest of
    // a longer datagram is lost.
    ssize_t n = recvfrom(fd, buffer, SERVER_RECV_LIMIT, 0, reinterpret_cast<sockaddr*>(&src), &len);
    // A failed receive leaves the previous sender in place.
    if (n >= 0 && from)
        *from = src;
    return static_cast<int>(n);
}

int UdpServer::ServerSendData(int fd, sockaddr_in to, int len, char* data)
{
    return static_cast<int>(sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), ADDR_LEN));
}

int UdpServer::RecvData(int usec, int sec, char* buffer)
{
    return ServerRecvData(usec, sec, sock, buffer, &peer);
}

int UdpServer::SendData(sockaddr_in to, int len, char* data)
{
    return ServerSendData(sock, to, len, data);
}

// ---------------------------------------------------------------- UdpClient

UdpClient::UdpClient(int p, const char* host) : port(p), sock(-1)
{
    sock = ClientOpenSocket(port, host);
}

UdpClient::~UdpClient()
{
    ClientCloseSocket(sock);
}

int UdpClient::ClientOpenSocket(int port, const char* host)
{
    if (!host)
        return -1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* res = nullptr;
    // Looking up a host name can block on the resolver; a numeric address needs no lookup.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return -1;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    // Takes the first address found, and copies it before freeaddrinfo releases the list.
    a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    // Sends no packet: it fixes the peer, so send() needs no address and datagrams from other
    // senders are not delivered.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), ADDR_LEN) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int UdpClient::ClientSendData(int fd, int len, char* data)
{
    // Checked before sending, so an overlong block is refused whole rather than cut.
    if (len > CLIENT_SEND_LIMIT)
        return -1;
    return static_cast<int>(send(fd, data, len, 0));
}

int UdpClient::ClientRecvData(int usec, int sec, int fd, char* buffer)
{
    int w = WaitReadable(fd, usec, sec);
    if (w <= 0)
        return w;
    return static_cast<int>(recv(fd, buffer, CLIENT_RECV_LIMIT, 0));
}

int UdpClient::ClientCloseSocket(int fd)
{
    return close(fd) == 0 ? 0 : -1;
}

int UdpClient::SendData(int len, char* data)
{
    return ClientSendData(sock, len, data);
}

int UdpClient::RecvData(int usec, int sec, char* buffer)
{
    return ClientRecvData(usec, sec, sock, buffer);
}
