// Hostile network between two endpoints, for tests.
//
//   udp_relay relay --a LOCAL PEER --b LOCAL PEER [--port P] [--seed N]
//                   [--drop PCT] [--jitter MIN_MS MAX_MS] [--dup PCT]
//                   [--reorder PCT] [--reorder-ms MS] [--corrupt PCT]
//                   [--outage FRAMES EVERY] [--in-order on|off]
//                   [--hold MS EVERY_MS] [--faults on|off]
//                   [--counters FILE] [--max-seconds S]
//
// Forwards datagrams between two endpoints that both use port P (10001 by
// default): what arrives at LOCAL of side a from PEER of side a (any source
// port) leaves from LOCAL of side b to PEER of side b at port P, and the other
// way round. Each endpoint is configured with the LOCAL address of its own
// side as its peer, so it hears the other endpoint from the address it calls.
// Datagrams from anyone else are counted as foreign and dropped.
//
// While faults are on, the first FRAMES of every EVERY datagrams in each
// direction are dropped (an outage of the stream), and every other datagram
// may be dropped, corrupted (bytes
// flipped, or its length changed to anything from 0 to 1500 bytes but its
// own), duplicated, held back for --reorder-ms so that later ones overtake
// it, and delayed by a uniform jitter; the random choices come from --seed.
// With --in-order on a datagram never leaves before the one that came before
// it in its direction (a queue that delays, as a radio link's retries do);
// --hold holds every datagram that comes in the first MS of every EVERY_MS
// (counted from the relay's start) until those MS are over.
// SIGUSR2 switches the faults on and off, SIGUSR1 writes the counters,
// SIGINT or SIGTERM writes them and ends. The relay ends by itself after
// --max-seconds (120 by default).
//
//   udp_relay flood --from LOCAL --to ADDR [--port P] [--lengths MIN-MAX]
//                   [--pps N] --count N --seconds S [--seed N] [--counters FILE]
//
// Sends datagrams from LOCAL (any port) to ADDR:P, their lengths going round
// MIN..MAX (33 by default), as fast as it can or N per second, until N
// datagrams or S seconds (at most 60), then writes its counters and ends.
// Datagrams of 33 bytes carry the GSM frame signature in their first nibble,
// so that a receiver that took them would decode them.
//
// Both modes send only to loopback and 198.18.0.0/15.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const unsigned FRAME_BYTES = 33;
const unsigned MAX_LENGTH = 1500;     // longest datagram the relay makes or floods
const unsigned MAX_PENDING = 10000;   // datagrams held back at the most
const double MAX_FLOOD_SECONDS = 60;
const unsigned char GSM_SIGNATURE = 0xD0;

[[noreturn]] void usage(const std::string& why)
{
    fprintf(stderr, "udp_relay: %s\n", why.c_str());
    exit(2);
}

// Loopback and the benchmark range only.
bool allowed(in_addr a)
{
    const uint32_t h = ntohl(a.s_addr);
    return (h >> 24) == 127 || (h & 0xfffe0000u) == 0xc6120000u;
}

in_addr address(const std::string& text)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        usage("not an IPv4 address: " + text);
    if (!allowed(a))
        usage("refusing an address outside 127.0.0.0/8 and 198.18.0.0/15: " + text);
    return a;
}

sockaddr_in endpoint(in_addr a, unsigned short port)
{
    sockaddr_in s;
    std::memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_addr = a;
    s.sin_port = htons(port);
    return s;
}

int boundSocket(in_addr local, unsigned short port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s = endpoint(local, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
        perror("udp_relay: bind");
        exit(1);
    }
    return fd;
}

// The command line as options with their values: "--name v1 v2".
class Options {
public:
    Options(int argc, char** argv, const std::map<std::string, int>& arity)
    {
        for (int i = 2; i < argc; ++i) {
            auto it = arity.find(argv[i]);
            if (it == arity.end() || i + it->second >= argc)
                usage(std::string("unknown option or missing value: ") + argv[i]);
            std::vector<std::string>& v = values[argv[i]];
            v.assign(argv + i + 1, argv + i + 1 + it->second);
            i += it->second;
        }
    }
    bool has(const std::string& o) const { return values.count(o) != 0; }
    std::string text(const std::string& o, size_t i = 0, const std::string& dflt = "") const
    {
        auto it = values.find(o);
        return it == values.end() ? dflt : it->second.at(i);
    }
    double number(const std::string& o, size_t i = 0, double dflt = 0) const
    {
        return has(o) ? std::atof(text(o, i).c_str()) : dflt;
    }
    std::string required(const std::string& o, size_t i = 0) const
    {
        if (!has(o))
            usage("missing " + o);
        return text(o, i);
    }

private:
    std::map<std::string, std::vector<std::string>> values;
};

// Key-value lines, written whole through a rename so that a reader never
// sees half a file.
void writeCounters(const std::string& path, const std::vector<std::pair<std::string, unsigned long long>>& rows)
{
    if (path.empty())
        return;
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return;
    for (const auto& [key, value] : rows)
        fprintf(f, "%s %llu\n", key.c_str(), value);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

int signalDescriptor()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

// ------------------------------------------------------------------ relay

struct Direction {
    const char* name;
    int in;             // socket the datagrams arrive on
    in_addr from;       // the endpoint they must come from
    int out;            // socket they leave from
    sockaddr_in to;     // the other endpoint
    unsigned long long received = 0, forwarded = 0, delivered33 = 0, dropped = 0, duplicated = 0,
                       reordered = 0, corrupted = 0, sendErrors = 0, overflow = 0, outages = 0;
    unsigned long long faulted = 0;  // datagrams received since the faults went on
    Clock::time_point lastDelivery{};
    Clock::time_point lastDue{};  // when the last datagram held leaves (--in-order)
    long long maxGapUs = 0;  // longest pause between deliveries while faults are on
};

struct Pending {
    Clock::time_point due;
    unsigned long long order;
    Direction* dir;
    std::vector<unsigned char> bytes;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

class Relay {
public:
    explicit Relay(const Options& o)
        : rng(static_cast<unsigned>(o.number("--seed", 0, 1))), dropPct(o.number("--drop")),
          dupPct(o.number("--dup")), reorderPct(o.number("--reorder")), corruptPct(o.number("--corrupt")),
          jitterMinUs(o.number("--jitter", 0) * 1000), jitterMaxUs(o.number("--jitter", 1) * 1000),
          reorderUs(o.number("--reorder-ms", 0, 50) * 1000),
          outageFrames(static_cast<unsigned long long>(o.number("--outage", 0))),
          outageEvery(static_cast<unsigned long long>(o.number("--outage", 1))),
          inOrder(o.text("--in-order", 0, "off") == "on"),
          holdUs(static_cast<long long>(o.number("--hold", 0) * 1000)),
          holdEveryUs(static_cast<long long>(o.number("--hold", 1) * 1000)),
          faults(o.text("--faults", 0, "on") == "on"),
          countersPath(o.text("--counters")), maxSeconds(o.number("--max-seconds", 0, 120))
    {
        const auto port = static_cast<unsigned short>(o.number("--port", 0, 10001));
        const in_addr localA = address(o.required("--a", 0)), peerA = address(o.required("--a", 1));
        const in_addr localB = address(o.required("--b", 0)), peerB = address(o.required("--b", 1));
        if (jitterMaxUs < jitterMinUs)
            usage("--jitter MIN_MS MAX_MS with MIN <= MAX");
        if (outageFrames > 0 && outageEvery <= outageFrames)
            usage("--outage FRAMES EVERY with FRAMES < EVERY");
        if (holdUs > 0 && holdEveryUs <= holdUs)
            usage("--hold MS EVERY_MS with MS < EVERY_MS");
        const int sockA = boundSocket(localA, port), sockB = boundSocket(localB, port);
        dirs[0] = Direction{"a2b", sockA, peerA, sockB, endpoint(peerB, port)};
        dirs[1] = Direction{"b2a", sockB, peerB, sockA, endpoint(peerA, port)};
    }

    int Run()
    {
        const int sig = signalDescriptor();
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long long>(maxSeconds * 1000));
        writeAll();
        bool quit = false;
        while (!quit && Clock::now() < end) {
            deliverDue();
            pollfd fds[3] = {{dirs[0].in, POLLIN, 0}, {dirs[1].in, POLLIN, 0}, {sig, POLLIN, 0}};
            Clock::time_point wake = pending.empty() ? end : std::min(end, pending.top().due);
            auto wait = std::chrono::duration_cast<std::chrono::microseconds>(wake - Clock::now()).count();
            if (wait < 0)
                wait = 0;
            timespec ts{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
            if (ppoll(fds, 3, &ts, nullptr) < 0 && errno != EINTR)
                break;
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents & POLLIN)
                    receive(dirs[i]);
            if (fds[2].revents & POLLIN)
                quit = handleSignals(sig);
        }
        writeAll();
        return 0;
    }

private:
    bool chance(double pct) { return pct > 0 && std::uniform_real_distribution<double>(0, 100)(rng) < pct; }

    void receive(Direction& d)
    {
        unsigned char buf[65536];
        for (int i = 0; i < 64; ++i) {
            sockaddr_in src;
            socklen_t len = sizeof src;
            ssize_t n = recvfrom(d.in, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &len);
            if (n < 0)
                return;
            if (src.sin_addr.s_addr != d.from.s_addr) {
                foreign++;
                continue;
            }
            d.received++;
            std::vector<unsigned char> bytes(buf, buf + n);
            if (!faults) {
                hold(d, std::move(bytes), Clock::now());
                continue;
            }
            const unsigned long long position = outageFrames > 0 ? d.faulted++ % outageEvery : outageEvery;
            if (outageFrames > 0 && position == 0)
                d.outages++;
            if (position < outageFrames || chance(dropPct)) {
                d.dropped++;
                continue;
            }
            if (chance(corruptPct)) {
                d.corrupted++;
                corrupt(bytes);
            }
            const int copies = chance(dupPct) ? 2 : 1;
            if (copies == 2)
                d.duplicated++;
            for (int c = 0; c < copies; ++c) {
                double us = std::uniform_real_distribution<double>(jitterMinUs, jitterMaxUs)(rng);
                if (c == 0 && chance(reorderPct)) {
                    d.reordered++;
                    us += reorderUs;
                }
                const Clock::time_point now = Clock::now();
                Clock::time_point due = now + std::chrono::microseconds(static_cast<long long>(us));
                if (holdUs > 0) {
                    const long long into =
                        std::chrono::duration_cast<std::chrono::microseconds>(now - started).count() % holdEveryUs;
                    if (into < holdUs && due < now + std::chrono::microseconds(holdUs - into))
                        due = now + std::chrono::microseconds(holdUs - into);
                }
                if (inOrder) {
                    if (due < d.lastDue)
                        due = d.lastDue;
                    d.lastDue = due;
                }
                hold(d, bytes, due);
            }
        }
    }

    void corrupt(std::vector<unsigned char>& bytes)
    {
        std::uniform_int_distribution<unsigned> byte(1, 255);
        if (!bytes.empty() && std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
            const unsigned flips = std::uniform_int_distribution<unsigned>(1, 4)(rng);
            for (unsigned i = 0; i < flips; ++i)
                bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng)] ^=
                    static_cast<unsigned char>(byte(rng));
            return;
        }
        size_t length = bytes.size();
        while (length == bytes.size())
            length = std::uniform_int_distribution<size_t>(0, MAX_LENGTH)(rng);
        const size_t old = bytes.size();
        bytes.resize(length);
        for (size_t i = old; i < length; ++i)
            bytes[i] = static_cast<unsigned char>(byte(rng));
    }

    void hold(Direction& d, std::vector<unsigned char> bytes, Clock::time_point due)
    {
        if (pending.size() >= MAX_PENDING) {
            d.overflow++;
            return;
        }
        pending.push(Pending{due, order++, &d, std::move(bytes)});
    }

    void deliverDue()
    {
        const Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.top().due <= now) {
            const Pending& p = pending.top();
            Direction& d = *p.dir;
            ssize_t n = sendto(d.out, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
                               sizeof d.to);
            if (n < 0) {
                d.sendErrors++;
            } else {
                d.forwarded++;
                if (p.bytes.size() == FRAME_BYTES) {
                    d.delivered33++;
                    if (faults && d.lastDelivery != Clock::time_point{}) {
                        long long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - d.lastDelivery).count();
                        if (gap > d.maxGapUs)
                            d.maxGapUs = gap;
                    }
                    d.lastDelivery = now;
                }
            }
            pending.pop();
        }
    }

    bool handleSignals(int sig)
    {
        signalfd_siginfo si;
        bool quit = false;
        while (read(sig, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo == SIGUSR2) {
                faults = !faults;
                for (Direction& d : dirs) {
                    d.lastDelivery = Clock::time_point{};
                    d.faulted = 0;
                }
            } else if (si.ssi_signo == SIGINT || si.ssi_signo == SIGTERM) {
                quit = true;
            }
            writeAll();
        }
        return quit;
    }

    void writeAll()
    {
        std::vector<std::pair<std::string, unsigned long long>> rows = {{"faults", faults ? 1 : 0},
                                                                        {"foreign", foreign}};
        for (const Direction& d : dirs) {
            const std::string n = d.name;
            for (const auto& [key, value] : std::vector<std::pair<const char*, unsigned long long>>{
                     {"received", d.received},     {"forwarded", d.forwarded},   {"delivered33", d.delivered33},
                     {"dropped", d.dropped},       {"duplicated", d.duplicated}, {"reordered", d.reordered},
                     {"corrupted", d.corrupted},   {"send_errors", d.sendErrors}, {"overflow", d.overflow},
                     {"outages", d.outages},
                     {"max_gap_us", static_cast<unsigned long long>(d.maxGapUs)}})
                rows.emplace_back(n + "_" + key, value);
        }
        writeCounters(countersPath, rows);
    }

    std::mt19937 rng;
    const double dropPct, dupPct, reorderPct, corruptPct, jitterMinUs, jitterMaxUs, reorderUs;
    const unsigned long long outageFrames, outageEvery;
    const bool inOrder;
    const long long holdUs, holdEveryUs;
    const Clock::time_point started = Clock::now();
    bool faults;
    const std::string countersPath;
    const double maxSeconds;
    Direction dirs[2];
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
    unsigned long long order = 0;
    unsigned long long foreign = 0;
};

// ------------------------------------------------------------------ flood

int flood(const Options& o)
{
    const auto port = static_cast<unsigned short>(o.number("--port", 0, 10001));
    const in_addr from = address(o.required("--from")), to = address(o.required("--to"));
    const unsigned long long count = static_cast<unsigned long long>(std::atof(o.required("--count").c_str()));
    const double seconds = std::atof(o.required("--seconds").c_str());
    if (seconds <= 0 || seconds > MAX_FLOOD_SECONDS)
        usage("--seconds must be above 0 and at most 60");
    unsigned minLen = FRAME_BYTES, maxLen = FRAME_BYTES;
    if (o.has("--lengths") && sscanf(o.text("--lengths").c_str(), "%u-%u", &minLen, &maxLen) != 2)
        usage("--lengths MIN-MAX");
    if (minLen > maxLen || maxLen > MAX_LENGTH)
        usage("--lengths must lie within 0-1500");
    const double pps = o.number("--pps");

    const int fd = boundSocket(from, 0);
    const sockaddr_in dest = endpoint(to, port);
    std::mt19937 rng(static_cast<unsigned>(o.number("--seed", 0, 1)));
    std::vector<unsigned char> payload(MAX_LENGTH);
    for (unsigned char& c : payload)
        c = static_cast<unsigned char>(rng());
    const int sig = signalDescriptor();

    unsigned long long sent = 0, sent33 = 0, errors = 0, i = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    unsigned length = minLen;
    for (; i < count; ++i) {
        if ((i & 255) == 0 || pps > 0) {
            signalfd_siginfo si;
            if (Clock::now() >= end || read(sig, &si, sizeof si) > 0)
                break;
        }
        if (pps > 0)
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(i * 1e6 / pps)));
        payload[0] = static_cast<unsigned char>(length == FRAME_BYTES ? GSM_SIGNATURE | (payload[1] & 0x0f) : payload[1]);
        if (sendto(fd, payload.data(), length, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
            errors++;
        } else {
            sent++;
            if (length == FRAME_BYTES)
                sent33++;
        }
        length = length == maxLen ? minLen : length + 1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    writeCounters(o.text("--counters"), {{"sent", sent}, {"sent33", sent33}, {"errors", errors},
                                         {"milliseconds", static_cast<unsigned long long>(ms)}});
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "relay") {
        Options o(argc, argv, {{"--a", 2}, {"--b", 2}, {"--port", 1}, {"--seed", 1}, {"--drop", 1},
                               {"--jitter", 2}, {"--dup", 1}, {"--reorder", 1}, {"--reorder-ms", 1},
                               {"--corrupt", 1}, {"--outage", 2}, {"--in-order", 1}, {"--hold", 2},
                               {"--faults", 1}, {"--counters", 1}, {"--max-seconds", 1}});
        return Relay(o).Run();
    }
    if (mode == "flood") {
        Options o(argc, argv, {{"--from", 1}, {"--to", 1}, {"--port", 1}, {"--lengths", 1}, {"--pps", 1},
                               {"--count", 1}, {"--seconds", 1}, {"--seed", 1}, {"--counters", 1}});
        return flood(o);
    }
    usage("the first argument is relay or flood");
}
