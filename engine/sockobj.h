#ifndef SOCKOBJ_H
#define SOCKOBJ_H

#include <netinet/in.h>

// IPv4 UDP endpoints of the voice link. Nothing here throws: failures are -1
// results or the fields sock / isOpen.

// Receive limits per datagram and the longest datagram the client sends.
const int SERVER_RECV_LIMIT = 1449;
const int CLIENT_RECV_LIMIT = 1450;
const int CLIENT_SEND_LIMIT = 1450;

// Socket bound to a local port on every local IPv4 address.
class UdpServer {
public:
    explicit UdpServer(int port);
    // The address text does not change the binding.
    UdpServer(int port, const char* localAddress);
    ~UdpServer();
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    // Waits up to usec + sec for one datagram and takes at most 1449 bytes of
    // it into buffer; the sender goes to peer. -1 on a failed wait, 0 on
    // time-out, otherwise the recvfrom result.
    int RecvData(int usec, int sec, char* buffer);
    int SendData(sockaddr_in to, int len, char* data);

    static int ServerOpenSocket(int port, const char* localAddress);
    static int ServerCloseSocket(int fd);
    static int ServerRecvData(int usec, int sec, int fd, char* buffer, sockaddr_in* from);
    static int ServerSendData(int fd, sockaddr_in to, int len, char* data);

    int port;
    int sock;
    sockaddr_in peer;
    bool isOpen;
};

// Socket connected to the peer's host and port.
class UdpClient {
public:
    UdpClient(int port, const char* host);
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    // -1 without sending when len exceeds 1450.
    int SendData(int len, char* data);
    int RecvData(int usec, int sec, char* buffer);

    static int ClientOpenSocket(int port, const char* host);
    static int ClientSendData(int fd, int len, char* data);
    static int ClientRecvData(int usec, int sec, int fd, char* buffer);
    static int ClientCloseSocket(int fd);

    int port;
    int sock;
};

// Waits for fd to become readable: -1 on a failed wait, 0 on time-out, 1 ready.
int WaitReadable(int fd, int usec, int sec);

#endif
