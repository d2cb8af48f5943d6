// UDP endpoints on loopback. Every test takes ports the kernel hands out, so
// the suite can run in parallel with itself and with running programs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sockobj.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

sockaddr_in loopback(int port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

sockaddr_in localAddress(int fd)
{
    sockaddr_in a;
    socklen_t len = sizeof a;
    std::memset(&a, 0, sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

std::vector<char> pattern(size_t len)
{
    std::vector<char> v(len);
    for (size_t i = 0; i < len; ++i)
        v[i] = static_cast<char>(i * 7 + 3);
    return v;
}

// A plain socket bound to an ephemeral loopback port: the far end of a link.
class RawSocket {
public:
    RawSocket() : fd(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
    {
        sockaddr_in a = loopback(0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot bind a loopback socket: " << std::strerror(errno);
    }
    ~RawSocket() { close(fd); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    sockaddr_in address() const { return localAddress(fd); }
    int port() const { return ntohs(address().sin_port); }

    void sendTo(int port, const std::vector<char>& data) const
    {
        sockaddr_in to = loopback(port);
        ASSERT_EQ(static_cast<ssize_t>(data.size()),
                  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }

    // One datagram within a generous deadline; its length, or -1 if none came.
    int receive(std::vector<char>& buffer, int timeoutMs = 5000) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        return static_cast<int>(recv(fd, buffer.data(), buffer.size(), 0));
    }

    const int fd;
};

// A server on a port that was free a moment ago; retried in case another
// test took it in between.
std::unique_ptr<UdpServer> openServer()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        int port;
        {
            RawSocket probe;
            port = probe.port();
        }
        auto server = std::make_unique<UdpServer>(port);
        if (server->isOpen)
            return server;
    }
    ADD_FAILURE() << "no free UDP port found";
    return nullptr;
}

// Sends data to port from a helper thread after delay.
class DelayedSend {
public:
    DelayedSend(int port, std::vector<char> data, milliseconds delay)
        : thread([this, port, data, delay] {
              std::this_thread::sleep_for(delay);
              sender.sendTo(port, data);
          })
    {}
    ~DelayedSend() { thread.join(); }

private:
    RawSocket sender;
    std::thread thread;
};

long long elapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// A server on a free port and a client connected to it: the engine's pair.
class UdpLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = openServer();
        ASSERT_TRUE(server);
        client = std::make_unique<UdpClient>(server->port, "127.0.0.1");
        ASSERT_GT(client->sock, 0);
    }

    std::unique_ptr<UdpServer> server;
    std::unique_ptr<UdpClient> client;
};

TEST(UdpEndpoints, ClientDatagramReachesTheServerWithTheClientAsPeer)
{
    const char* hosts[] = {"127.0.0.1", "localhost"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        std::unique_ptr<UdpServer> server = openServer();
        ASSERT_TRUE(server);
        EXPECT_GT(server->sock, 0);

        UdpClient client(server->port, host);
        ASSERT_GT(client.sock, 0);
        EXPECT_EQ(server->port, client.port);

        std::vector<char> frame = pattern(33);
        EXPECT_EQ(33, client.SendData(33, frame.data()));
        std::vector<char> buffer(SERVER_RECV_LIMIT);
        ASSERT_EQ(33, server->RecvData(0, 5, buffer.data()));
        EXPECT_EQ(0, std::memcmp(frame.data(), buffer.data(), 33));
        EXPECT_TRUE(sameAddress(localAddress(client.sock), server->peer));
    }
}

TEST(UdpEndpoints, TheLocalAddressTextDoesNotChangeTheBinding)
{
    std::unique_ptr<UdpServer> probe = openServer();
    ASSERT_TRUE(probe);
    const int port = probe->port;
    probe.reset();

    // Only the low 16 bits of the port number count.
    UdpServer server(port + 65536, "192.0.2.1"); // not an address of this host
    ASSERT_TRUE(server.isOpen);
    EXPECT_EQ(port + 65536, server.port);
    const sockaddr_in bound = localAddress(server.sock);
    EXPECT_EQ(port, ntohs(bound.sin_port));
    EXPECT_EQ(0u, bound.sin_addr.s_addr) << "not bound to the wildcard address";
    RawSocket sender;
    sender.sendTo(port, pattern(5));
    std::vector<char> buffer(SERVER_RECV_LIMIT);
    EXPECT_EQ(5, server.RecvData(0, 5, buffer.data()));
}

// The engine counts a descriptor of 0 as a failed endpoint, so isOpen does too.
TEST(UdpEndpoints, ADescriptorOfZeroIsNotAnOpenServer)
{
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(0, close(0));
    int port;
    {
        RawSocket probe;
        port = probe.port();
    }
    bool isOpen;
    int sock;
    {
        UdpServer server(port);
        isOpen = server.isOpen;
        sock = server.sock;
    }
    ASSERT_EQ(0, dup2(savedStdin, 0));
    close(savedStdin);
    EXPECT_EQ(0, sock);
    EXPECT_FALSE(isOpen);
}

TEST_F(UdpLink, WaitingReturnsZeroOnTimeOutAndTakesSecondsSecond)
{
    std::vector<char> buffer(CLIENT_RECV_LIMIT);

    // Both arguments 0: a poll that returns at once.
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(0, server->RecvData(0, 0, buffer.data()));
    EXPECT_EQ(0, client->RecvData(0, 0, buffer.data()));
    EXPECT_EQ(0, UdpServer::ServerRecvData(0, 0, server->sock, buffer.data(), nullptr));
    EXPECT_LT(elapsedMs(t0), 1000);

    // The engine's 50 ms wait.
    t0 = Clock::now();
    EXPECT_EQ(0, server->RecvData(50000, 0, buffer.data()));
    EXPECT_GE(elapsedMs(t0), 45);
    EXPECT_LT(elapsedMs(t0), 5000);

    // Microseconds first, seconds second: a wait of seconds sees a datagram
    // that comes after 200 ms.
    {
        DelayedSend later(server->port, pattern(8), milliseconds(200));
        EXPECT_EQ(8, server->RecvData(0, 3, buffer.data()));
    }
    // A wait of years is still a wait, not a wrapped-around millisecond count.
    {
        DelayedSend later(server->port, pattern(9), milliseconds(200));
        EXPECT_EQ(9, server->RecvData(0, 536870912, buffer.data()));
    }
    {
        DelayedSend later(server->port, pattern(10), milliseconds(200));
        EXPECT_EQ(10, server->RecvData(INT_MAX, INT_MAX, buffer.data()));
    }
}

TEST(UdpEndpoints, AnImpossibleWaitFailsAtOnce)
{
    std::unique_ptr<UdpServer> server = openServer();
    ASSERT_TRUE(server);
    std::vector<char> buffer(SERVER_RECV_LIMIT);
    struct Case {
        int usec, sec, fd;
    };
    const Case cases[] = {
        {-1, 0, server->sock}, // negative time-outs
        {0, -1, server->sock},
        {0, 3, -1}, // no descriptor (what a failed endpoint holds): no waiting
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "usec " << c.usec << ", sec " << c.sec << ", fd " << c.fd);
        Clock::time_point t0 = Clock::now();
        EXPECT_EQ(-1, UdpServer::ServerRecvData(c.usec, c.sec, c.fd, buffer.data(), nullptr));
        EXPECT_EQ(-1, UdpClient::ClientRecvData(c.usec, c.sec, c.fd, buffer.data()));
        EXPECT_LT(elapsedMs(t0), 1500);
    }
}

TEST_F(UdpLink, AZeroLengthDatagramIsTakenAndReadsAsZero)
{
    std::vector<char> buffer(CLIENT_RECV_LIMIT);

    RawSocket sender;
    sender.sendTo(server->port, {});
    sender.sendTo(server->port, pattern(5));
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(0, server->RecvData(0, 5, buffer.data()));
    EXPECT_LT(elapsedMs(t0), 4000) << "the empty datagram was not seen";
    EXPECT_EQ(5, server->RecvData(0, 5, buffer.data())) << "the empty datagram was not taken";

    sockaddr_in to = localAddress(client->sock);
    EXPECT_EQ(0, server->SendData(to, 0, buffer.data()));
    EXPECT_EQ(3, server->SendData(to, 3, buffer.data()));
    EXPECT_EQ(0, client->RecvData(0, 5, buffer.data()));
    EXPECT_EQ(3, client->RecvData(0, 5, buffer.data()));
}

TEST_F(UdpLink, ALongDatagramIsCutAtEachReceiveLimit)
{
    const std::vector<char> big = pattern(1500);
    const char UNTOUCHED = 0x5A;

    RawSocket sender;
    sender.sendTo(server->port, big);
    std::vector<char> buffer(1500, UNTOUCHED);
    ASSERT_EQ(1449, server->RecvData(0, 5, buffer.data()));
    EXPECT_EQ(0, std::memcmp(big.data(), buffer.data(), 1449));
    EXPECT_EQ(UNTOUCHED, buffer[1449]);

    // The client is connected to the server's port, so it hears only datagrams
    // sent from there.
    std::vector<char> bigCopy = big;
    ASSERT_EQ(1500, server->SendData(localAddress(client->sock), 1500, bigCopy.data()));
    buffer.assign(1500, UNTOUCHED);
    ASSERT_EQ(1450, client->RecvData(0, 5, buffer.data()));
    EXPECT_EQ(0, std::memcmp(big.data(), buffer.data(), 1450));
    EXPECT_EQ(UNTOUCHED, buffer[1450]);

    // The cut-off rest is gone: the next read is the next datagram.
    ASSERT_EQ(2, server->SendData(localAddress(client->sock), 2, bigCopy.data()));
    EXPECT_EQ(2, client->RecvData(0, 5, buffer.data()));
}

TEST(UdpEndpoints, ClientSendsUpTo1450BytesAndRefusesLongerWithoutSending)
{
    RawSocket receiver;
    UdpClient client(receiver.port(), "127.0.0.1");
    ASSERT_GT(client.sock, 0);
    std::vector<char> data = pattern(2000);
    std::vector<char> buffer(4096);

    ASSERT_EQ(1450, client.SendData(1450, data.data()));
    ASSERT_EQ(1450, receiver.receive(buffer));
    EXPECT_EQ(0, std::memcmp(data.data(), buffer.data(), 1450));

    EXPECT_EQ(-1, client.SendData(1451, data.data()));
    EXPECT_EQ(-1, UdpClient::ClientSendData(client.sock, 2000, data.data()));
    // A one-byte marker sent afterwards is the very next datagram to arrive.
    ASSERT_EQ(1, client.SendData(1, data.data()));
    EXPECT_EQ(1, receiver.receive(buffer));
    EXPECT_EQ(-1, receiver.receive(buffer, 100)) << "something else arrived";
}

TEST(UdpEndpoints, PeerHoldsTheLastSenderAndStaysOnTimeOut)
{
    std::unique_ptr<UdpServer> server = openServer();
    ASSERT_TRUE(server);
    std::vector<char> buffer(SERVER_RECV_LIMIT);
    RawSocket first, second;

    first.sendTo(server->port, pattern(4));
    ASSERT_EQ(4, server->RecvData(0, 5, buffer.data()));
    EXPECT_TRUE(sameAddress(first.address(), server->peer));

    const sockaddr_in before = server->peer;
    EXPECT_EQ(0, server->RecvData(1000, 0, buffer.data()));
    EXPECT_EQ(0, std::memcmp(&before, &server->peer, sizeof before));

    second.sendTo(server->port, pattern(6));
    ASSERT_EQ(6, server->RecvData(0, 5, buffer.data()));
    EXPECT_TRUE(sameAddress(second.address(), server->peer));

    // The static form reports the sender through its pointer; the object's
    // peer is left alone.
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    first.sendTo(server->port, pattern(7));
    ASSERT_EQ(7, UdpServer::ServerRecvData(0, 5, server->sock, buffer.data(), &from));
    EXPECT_TRUE(sameAddress(first.address(), from));
    EXPECT_TRUE(sameAddress(second.address(), server->peer));
}

TEST(UdpEndpoints, APortAlreadyBoundGivesAClosedServer)
{
    std::unique_ptr<UdpServer> first = openServer();
    ASSERT_TRUE(first);
    UdpServer second(first->port);
    EXPECT_FALSE(second.isOpen);
    EXPECT_EQ(-1, second.sock);
    EXPECT_EQ(-1, UdpServer::ServerOpenSocket(first->port, nullptr));

    // The first one still works.
    RawSocket sender;
    sender.sendTo(first->port, pattern(3));
    std::vector<char> buffer(SERVER_RECV_LIMIT);
    EXPECT_EQ(3, first->RecvData(0, 5, buffer.data()));
}

TEST(UdpEndpoints, AHostThatDoesNotResolveGivesNoClientSocket)
{
    // Names that fail inside the resolver without a query leaving the host: an
    // empty name and a label longer than DNS allows (63 characters).
    const std::string overlong = std::string(70, 'x') + ".invalid";
    const char* hosts[] = {"", overlong.c_str(), nullptr};
    for (const char* host : hosts) {
        SCOPED_TRACE(host ? host : "(null)");
        UdpClient client(9, host);
        EXPECT_EQ(-1, client.sock);
        EXPECT_EQ(9, client.port);
        EXPECT_EQ(-1, UdpClient::ClientOpenSocket(9, host));
    }
}

TEST(UdpEndpoints, ASendAfterARefusedOneIsAttemptedAsUsual)
{
    int closedPort;
    {
        RawSocket gone;
        closedPort = gone.port();
    }
    UdpClient client(closedPort, "127.0.0.1");
    ASSERT_GT(client.sock, 0);
    std::vector<char> frame = pattern(33);

    // The port-unreachable answer to one datagram fails a later send.
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) {
        refused = client.SendData(33, frame.data()) == -1;
        if (!refused)
            std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(refused) << "no port-unreachable error surfaced";
    EXPECT_EQ(33, client.SendData(33, frame.data()));
}

// Descriptors above FD_SETSIZE (1024) must work: a select() descriptor set
// could not even hold them.
TEST_F(UdpLink, DescriptorsAboveTheSelectLimitWork)
{
    const int HIGH_SERVER = 1500, HIGH_CLIENT = 1501;
    rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur <= rlim_t(HIGH_CLIENT)) {
        if (lim.rlim_max <= rlim_t(HIGH_CLIENT))
            GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
        lim.rlim_cur = HIGH_CLIENT + 1;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    }
    ASSERT_EQ(-1, fcntl(HIGH_SERVER, F_GETFD)) << "descriptor already in use";
    ASSERT_EQ(-1, fcntl(HIGH_CLIENT, F_GETFD)) << "descriptor already in use";

    ASSERT_EQ(HIGH_SERVER, dup2(server->sock, HIGH_SERVER));
    ASSERT_EQ(HIGH_CLIENT, dup2(client->sock, HIGH_CLIENT));
    std::vector<char> buffer(CLIENT_RECV_LIMIT);

    EXPECT_EQ(0, UdpServer::ServerRecvData(1000, 0, HIGH_SERVER, buffer.data(), nullptr));
    EXPECT_EQ(0, UdpClient::ClientRecvData(1000, 0, HIGH_CLIENT, buffer.data()));

    RawSocket sender;
    sender.sendTo(server->port, pattern(33));
    sockaddr_in from;
    ASSERT_EQ(33, UdpServer::ServerRecvData(0, 5, HIGH_SERVER, buffer.data(), &from));
    EXPECT_TRUE(sameAddress(sender.address(), from));

    std::vector<char> frame = pattern(33);
    ASSERT_EQ(33, UdpClient::ClientSendData(HIGH_CLIENT, 33, frame.data()));
    ASSERT_EQ(33, UdpServer::ServerRecvData(0, 5, HIGH_SERVER, buffer.data(), &from));
    ASSERT_EQ(20, UdpServer::ServerSendData(HIGH_SERVER, localAddress(HIGH_CLIENT), 20, frame.data()));
    EXPECT_EQ(20, UdpClient::ClientRecvData(0, 5, HIGH_CLIENT, buffer.data()));

    EXPECT_EQ(0, UdpServer::ServerCloseSocket(HIGH_SERVER));
    EXPECT_EQ(-1, UdpServer::ServerCloseSocket(HIGH_SERVER));
    EXPECT_EQ(0, UdpClient::ClientCloseSocket(HIGH_CLIENT));
    EXPECT_EQ(-1, UdpClient::ClientCloseSocket(HIGH_CLIENT));
}

} // namespace
