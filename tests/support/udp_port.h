#ifndef TEST_SUPPORT_UDP_PORT_H
#define TEST_SUPPORT_UDP_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// Binds a UDP socket to port on every address, as the engine's server does,
// and returns the bound port (an ephemeral one for 0), or 0 when the port is
// taken. The socket is handed out through fd when asked for, else closed.
inline int BindUdp(int port, int* fd = nullptr)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    int got = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        got = ntohs(a.sin_port);
    if (fd && got)
        *fd = s;
    else
        close(s);
    return got;
}

// A UDP port that was free a moment ago.
inline int FreeUdpPort()
{
    return BindUdp(0);
}

#endif
