#ifndef TEST_SUPPORT_UDP_PORT_H
#define TEST_SUPPORT_UDP_PORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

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

namespace udpport_detail {

// Ports handed out lie below the kernel's ephemeral range, so no socket that
// binds port 0 or sends unbound (every engine's sender, every test's peer)
// can be given one of them.
inline void ReservedRange(int& first, int& last)
{
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int lo = 0, hi = 0;
        if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0)
            low = lo;
        std::fclose(f);
    }
    first = 20000;
    last = low - 1;
    if (last - first < 1000) {  // an unusual range: the ports above 10001
        first = 10100;
        last = low - 1;
    }
}

}  // namespace udpport_detail

// A UDP port that is this process's alone until it exits: below the
// ephemeral range, and claimed by an exclusive lock on a file named after
// it that every test process of the suite honours (the lock goes with the
// process, also when it dies). A port that something outside the suite
// holds is passed over. Returns 0 only when no port of the range is left.
inline int ReservedUdpPort()
{
    static std::mutex m;
    static int next = 0;
    std::lock_guard<std::mutex> hold(m);
    int first = 0, last = 0;
    udpport_detail::ReservedRange(first, last);
    const int span = last - first + 1;
    if (span <= 0)
        return 0;
    const char* dir = "/tmp/intercom-test-ports";
    mkdir(dir, 01777);
    chmod(dir, 01777);
    if (next == 0)  // start each process at another place of the range
        next = static_cast<int>(static_cast<unsigned>(getpid()) * 37u % static_cast<unsigned>(span));
    for (int tried = 0; tried < span; ++tried) {
        const int port = first + (next++ % span);
        const std::string path = std::string(dir) + "/" + std::to_string(port);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (BindUdp(port) != port) {  // held by something outside the suite
            close(fd);
            continue;
        }
        return port;  // fd stays open: the claim lasts as long as the process
    }
    return 0;
}

#endif
