// The file logger on real files in a private temporary directory per test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CBaseLogger.h"

namespace {

namespace fs = std::filesystem;

// Converts through localtime_r, so the text follows the zone that SetUp installs. The result with
// its terminator must fit into 64 bytes; "%d.%m.%Y" needs 11 for a four-digit year.
std::string localStamp(time_t t, const char* format)
{
    tm local;
    localtime_r(&t, &local);
    char text[64];
    strftime(text, sizeof text, format, &local);
    return text;
}

// Seconds since local midnight, so 01:02:03 gives 3723. The value drops back to 0 at midnight,
// which expectEntry has to allow for.
int secondsOfDay(time_t t)
{
    tm local;
    localtime_r(&t, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// Gives each test its own directory, a log path in it that does not exist yet, and the start time
// against which banners and stamps are checked. The expect helpers read the file afresh on each
// call, so a test that wants the "End" banner must destroy its logger first.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A zone far from UTC, so a stamp in the wrong zone shows.
        setenv("TZ", "XYZ-05:45", 1);
        // localtime_r need not look at TZ itself, so the changed variable is loaded explicitly
        // before any time is converted.
        tzset();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/logger_test.XXXXXX";
        // mkdtemp replaces the X characters in place, so the buffer must be writable, and dir may
        // be copied from it only afterwards.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir = pattern;
        path = dir + "/TARVOVoIP.log";
        started = time(nullptr);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string content() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The file's lines; every line must be ended by a newline.
    std::vector<std::string> lines() const
    {
        const std::string text = content();
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line not ended";
        std::vector<std::string> out;
        size_t from = 0, nl;
        // Each newline closes one line, so "a\n\nb\n" gives "a", "" and "b". Text after the last
        // newline is not returned; the check above reports it instead.
        while ((nl = text.find('\n', from)) != std::string::npos) {
            out.push_back(text.substr(from, nl - from));
            from = nl + 1;
        }
        return out;
    }

    // "Start log at dd.mm.yyyy" with today's date (either side of a midnight).
    void expectBanner(const std::string& line, const std::string& word) const
    {
        const std::string prefix = word + " log at ";
        const std::string then = prefix + localStamp(started, "%d.%m.%Y");
        const std::string now = prefix + localStamp(time(nullptr), "%d.%m.%Y");
        EXPECT_TRUE(line == then || line == now) << "banner: \"" << line << "\"";
    }

    // "HH:MM:SS: rest" with a local time of day from this test's run.
    void expectEntry(const std::string& line, const std::string& rest) const
    {
        // The stamp "HH:MM:SS: " takes 10 characters, so an entry with empty text is exactly 10
        // long. A shorter line has to stop here, because substr(10) would throw on it.
        ASSERT_GE(line.size(), 10u) << line;
        EXPECT_EQ(rest, line.substr(10));
        const std::string stamp = line.substr(0, 10);
        for (size_t i : {0, 1, 3, 4, 6, 7})
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << "\"" << stamp << "\"";
        ASSERT_EQ(':', stamp[2]) << stamp;
        ASSERT_EQ(':', stamp[5]) << stamp;
        ASSERT_EQ(": ", stamp.substr(8)) << stamp;
        const int h = std::stoi(stamp.substr(0, 2)), m = std::stoi(stamp.substr(3, 2)), s = std::stoi(stamp.substr(6, 2));
        // A second of 60 is accepted because a leap second may produce it.
        ASSERT_TRUE(h < 24 && m < 60 && s < 61) << stamp;
        const int at = h * 3600 + m * 60 + s;
        const int from = secondsOfDay(started);
        const int window = static_cast<int>(time(nullptr) - started) + 2;
        // Compares modulo one day, so a run across midnight passes: started at 23:59:59 (86399)
        // and stamped 00:00:00 (0) gives (0 - 86399 + 86401) % 86400 = 2. The extra 1 tolerates a
        // stamp one second before started. A stamp two seconds before it gives 86399, far outside
        // the window.
        EXPECT_LE((at - from + 86400 + 1) % 86400, window) << "time of day " << stamp << " is not now";
    }

    // The whole file, line by line: a banner is given by its first word, an
    // entry by the text after its time stamp, other lines as they are.
    struct Line {
        enum Kind { BANNER, ENTRY, RAW } kind;
        std::string text;
    };
    static Line banner(const char* word) { return {Line::BANNER, word}; }
    static Line entry(const std::string& text) { return {Line::ENTRY, text}; }
    static Line raw(const char* text) { return {Line::RAW, text}; }

    void expectLines(const std::vector<Line>& expected) const
    {
        const std::vector<std::string> l = lines();
        // Must be fatal: the loop indexes both vectors by the same i. The message carries the
        // whole file, since a count alone would not show which line is missing or extra.
        ASSERT_EQ(expected.size(), l.size()) << content();
        for (size_t i = 0; i < l.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "line " << i);
            switch (expected[i].kind) {
            case Line::BANNER: expectBanner(l[i], expected[i].text); break;
            case Line::ENTRY: expectEntry(l[i], expected[i].text); break;
            case Line::RAW: EXPECT_EQ(expected[i].text, l[i]); break;
            }
        }
    }

    std::string dir, path;
    time_t started = 0;
};

TEST_F(LoggerTest, EntriesCarryTheTimeOfDayBetweenDatedBanners)
{
    {
        // The inner scope ends the logger before the file is read; its destructor writes the "End"
        // banner that the expectation includes.
        CBaseLogger log(path.c_str(), false);
        log.LogLine("net ok", 1);
        log.StatusChanged(STATUS_READY);
        log.LogLine("", 1);
    }
    expectLines({banner("Start"), entry("net ok"), entry("status: ready"), entry(""), banner("End")});
}

TEST_F(LoggerTest, OnlyLevelOneIsKeptUnlessVerbose)
{
    struct Case {
        bool verbose;
        int level;
        bool kept;
    };
    // Without verbose the level must be exactly 1: 0, 2 and -1 are all dropped, so the rule is not
    // a threshold. With verbose, 0 and 2 are kept as well.
    const Case cases[] = {{false, 1, true}, {false, 0, false}, {false, 2, false}, {false, -1, false},
                          {true, 1, true},  {true, 0, true},   {true, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "verbose " << c.verbose << ", level " << c.level);
        // The logger appends, so the banners of the previous case would otherwise still be in the
        // file. On the first pass there is nothing to remove, which fs::remove does not treat as
        // an error.
        fs::remove(path);
        {
            CBaseLogger log(path.c_str(), c.verbose);
            EXPECT_EQ(log.WantsLevel(c.level), c.kept);
            log.LogLine("buffer statistics", c.level);
        }
        if (c.kept)
            expectLines({banner("Start"), entry("buffer statistics"), banner("End")});
        else
            expectLines({banner("Start"), banner("End")});
    }
}

TEST_F(LoggerTest, OnlyDroppedLinesLeaveJustTheBanners)
{
    {
        CBaseLogger log(path.c_str(), false);
        for (int i = 0; i < 50; ++i)
            log.LogLine("per-block diagnostics", i % 2 == 0 ? 0 : 2);
    }
    expectLines({banner("Start"), banner("End")});

    // A dropped line does not even open the file.
    CBaseLogger log(path.c_str(), false);
    // That the removal succeeds also shows that the constructor had already created the file. The
    // check for its absence comes while log is still alive, before the destructor writes its
    // banner.
    ASSERT_TRUE(fs::remove(path));
    log.LogLine("per-block diagnostics", 0);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LoggerTest, StatusLinesNameEveryStateAndNothingForOthers)
{
    struct Case {
        int status;
        const char* name;
    };
    // The numbers are written out instead of the enumerators, so a reordered enum fails here. The
    // last three lie outside the named states and must still produce an entry, with an empty name.
    const Case cases[] = {{0, "stopped"}, {1, "init"}, {2, "ready"}, {3, "established"},
                          {4, "closing"}, {5, ""},     {-1, ""},     {1000, ""}};
    {
        CBaseLogger log(path.c_str(), false); // statuses ignore verbose
        for (const Case& c : cases)
            log.StatusChanged(static_cast<CCommunicatorStatus>(c.status));
    }
    std::vector<Line> expected{banner("Start")};
    for (const Case& c : cases)
        expected.push_back(entry(std::string("status: ") + c.name));
    expected.push_back(banner("End"));
    expectLines(expected);
    // An unknown state leaves "status: " directly before the line end.
    EXPECT_NE(std::string::npos, content().find("status: \n"));
}

TEST_F(LoggerTest, TextEndingInANewlineLeavesAnEmptyLine)
{
    {
        CBaseLogger log(path.c_str(), false);
        // The logger adds its own line end after the one in the text. The second newline therefore
        // ends an empty line that has no time stamp, which is why it is expected as raw.
        log.LogLine("Exception: 1001 - could not start UDP server\n", 1);
        log.LogLine("next", 1);
    }
    expectLines({banner("Start"), entry("Exception: 1001 - could not start UDP server"), raw(""), entry("next"),
                 banner("End")});
}

TEST_F(LoggerTest, LoggersOnOneFileAppendInTurnAndTruncateNothing)
{
    {
        std::ofstream earlier(path);
        earlier << "earlier run\n";
    }
    auto a = std::make_unique<CBaseLogger>(path.c_str(), false);
    auto b = std::make_unique<CBaseLogger>(path.c_str(), true);
    a->LogLine("a1", 1);
    // Level 0 is kept because b is verbose; a would drop it. Each logger applies its own setting
    // although both write to one file.
    b->LogLine("b1", 0);
    a->StatusChanged(STATUS_ESTABLISHED);
    // b ends while a is still in use, so its "End" banner lands between two entries of a. The
    // expected order is the order of the calls, which would not hold if a logger kept entries back
    // in a buffer of its own.
    b.reset();
    a->LogLine("a2", 1);
    a.reset();

    expectLines({raw("earlier run"), banner("Start"), banner("Start"), entry("a1"), entry("b1"),
                 entry("status: established"), banner("End"), entry("a2"), banner("End")});
}

TEST_F(LoggerTest, AFileRemovedWhileLoggingIsCreatedAnew)
{
    CBaseLogger log(path.c_str(), false);
    log.LogLine("before", 1);
    ASSERT_TRUE(fs::remove(path));
    log.LogLine("after", 1);
    // Read while the logger is alive, so there is no "End" banner, and the new file gets no second
    // "Start". An entry written through a descriptor still open on the removed file would not show
    // up under the path at all.
    expectLines({entry("after")});
}

// Runs a logger's whole life on a helper thread and reports whether it ended
// within the deadline. If it hangs, unblock() must set it free so the thread
// can be joined.
template <typename Unblock>
bool finishesInTime(const std::string& file, Unblock unblock)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        {
            CBaseLogger log(file.c_str(), true);
            // Verbose keeps both levels, so all 2000 lines count. Each takes 10 + 61 + 1 = 72
            // bytes, 144000 in total, which is more than the 65536 bytes a Linux pipe holds by
            // default.
            for (int i = 0; i < 2000; ++i) {
                log.LogLine("a line of diagnostics that is long enough to fill a pipe soon", i % 2);
                if (i % 100 == 0)
                    log.StatusChanged(STATUS_ESTABLISHED);
            }
        }
        // Set only after the inner scope has closed, so a destructor that hangs on its banner also
        // misses the deadline.
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken before unblock(), because a thread that is set free afterwards would set done and hide
    // the hang. The join must follow in either case: the thread uses locals of this function by
    // reference, and destroying a joinable std::thread terminates the program.
    const bool inTime = done;
    if (!inTime)
        unblock();
    t.join();
    return inTime;
}

// Drains a FIFO from a helper thread until it is stopped.
class FifoReader {
public:
    // With O_NONBLOCK the read end opens at once even without a writer, and its presence is what
    // lets a writer waiting in open() continue.
    explicit FifoReader(const std::string& fifo) : fd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) {}
    ~FifoReader() { close(fd); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // An empty pipe (-1) and a pipe without writers (0) both lead to a short sleep and another
    // try, so the drainer outlasts a logger that opens and closes the FIFO repeatedly.
    void drainForever()
    {
        drainer = std::thread([this] {
            char buf[4096];
            while (!stop) {
                if (read(fd, buf, sizeof buf) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Must run before the destructor once draining has started, since the drainer uses fd and may
    // not be joinable when destroyed. Without a drainer it only sets the flag. The flag is never
    // cleared, so an object drains only once.
    void finish()
    {
        stop = true;
        if (drainer.joinable())
            drainer.join();
    }

    const int fd;

private:
    std::atomic<bool> stop{false};
    std::thread drainer;
};

TEST_F(LoggerTest, AnUnwritablePathNeverBlocksOrFailsTheCaller)
{
    // A missing directory and a directory in place of the file.
    const std::string missing = dir + "/no/such/dir/TARVOVoIP.log";
    // Nothing needs unblocking here: opening a path under a missing directory, or a directory for
    // writing, fails at once instead of waiting.
    EXPECT_TRUE(finishesInTime(missing, [] {}));
    EXPECT_FALSE(fs::exists(dir + "/no"));
    EXPECT_TRUE(finishesInTime(dir, [] {}));

    // A FIFO that nobody reads: opening it for writing would wait for a reader.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    {
        // Declared outside the lambda because draining has to go on while finishesInTime joins the
        // logger's thread. It stays empty when the deadline is met.
        std::unique_ptr<FifoReader> rescue;
        EXPECT_TRUE(finishesInTime(fifo, [&] {
            rescue = std::make_unique<FifoReader>(fifo);
            rescue->drainForever();
        }));
        if (rescue)
            rescue->finish();
    }

    // A FIFO whose reader never reads: the pipe fills up after a few entries.
    {
        FifoReader idle(fifo);
        ASSERT_GE(idle.fd, 0);
        // The open read end lets a writer's open() succeed, so this case is about a write to a
        // full pipe, not about opening. Draining makes room again if the logger is stuck.
        EXPECT_TRUE(finishesInTime(fifo, [&] { idle.drainForever(); }));
        idle.finish();
    }
}

// What a reader on the other end of a FIFO or a terminal got, without waiting.
std::string readAvailable(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    // Ends on 0 or -1, so fd must be non-blocking; otherwise the read after the last data would
    // wait.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST_F(LoggerTest, OnlyARegularFileIsWrittenALinkToOneIsFollowed)
{
    // Each case plants something under the log's name and opens the other
    // end (-1: none); it says where the entries may land.
    struct Case {
        const char* name;
        // Returns a descriptor that the loop below owns and closes. The lambdas use EXPECT,
        // because the ASSERT macros return without a value and do not compile in a function
        // returning int.
        std::function<int(const std::string& dir, const std::string& log)> plant;
        bool entriesInTarget;  // "target" (the link's regular file) gets them
    };
    const std::vector<Case> cases = {
        {"FIFO with a reader",
         [](const std::string&, const std::string& log) {
             EXPECT_EQ(0, mkfifo(log.c_str(), 0600));
             // With a reader present a write would succeed, so an empty result means that the
             // logger refused the FIFO, not that it failed to open it.
             return open(log.c_str(), O_RDONLY | O_NONBLOCK);
         },
         false},
        {"link to a FIFO with a reader",
         [](const std::string& d, const std::string& log) {
             const std::string fifo = d + "/fifo";
             EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600));
             EXPECT_EQ(0, symlink(fifo.c_str(), log.c_str()));
             return open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
         },
         false},
        {"link to a terminal",
         [](const std::string&, const std::string& log) {
             // O_NOCTTY keeps the terminal from becoming the controlling one. grantpt and unlockpt
             // must come before anyone opens the other side. The link names that side, and
             // whatever is written there can be read from master.
             int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
             EXPECT_GE(master, 0);
             EXPECT_EQ(0, grantpt(master));
             EXPECT_EQ(0, unlockpt(master));
             EXPECT_EQ(0, symlink(ptsname(master), log.c_str()));
             return master;
         },
         false},
        {"link to a regular file",
         [](const std::string& d, const std::string& log) {
             // The target does not exist yet, so the logger has to create it through the dangling
             // link.
             EXPECT_EQ(0, symlink((d + "/target").c_str(), log.c_str()));
             return -1;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the address of c, so c must stay a reference into cases. Each case
        // gets a directory of its own, from "0" to "3".
        const std::string d = dir + "/" + std::to_string(&c - cases.data());
        ASSERT_TRUE(fs::create_directory(d));
        const std::string log = d + "/TARVOVoIP.log";
        const int otherEnd = c.plant(d, log);
        {
            CBaseLogger logger(log.c_str(), false);
            logger.LogLine("a line", 1);
            logger.StatusChanged(STATUS_READY);
        }
        if (otherEnd >= 0) {
            EXPECT_EQ("", readAvailable(otherEnd)) << "written into a FIFO or a device";
            close(otherEnd);
        }
        const std::string target = d + "/target";
        if (c.entriesInTarget) {
            std::ifstream in(target);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_NE(std::string::npos, text.str().find(": a line\n")) << text.str();
            EXPECT_NE(std::string::npos, text.str().find("End log at ")) << text.str();
            // The entries must go through the link; replacing it with a regular file would fail
            // here.
            EXPECT_TRUE(fs::is_symlink(log));
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleaveInsideALine)
{
    const int THREADS = 8, ENTRIES = 300;
    // Some texts are longer than a stdio buffer, so one entry takes several
    // writes to the file.
    auto text = [](int t, int n) {
        // When n % 50 is 7 the padding is 9000 characters, which happens six times per thread (7,
        // 57, up to 257). Otherwise it runs from 40 to 239; n = 10 gives 40 + 130 = 170. The text
        // depends only on t and n, so the check below can rebuild it.
        const size_t pad = n % 50 == 7 ? 9000 : 40 + (n * 13) % 200;
        return "t" + std::to_string(t) + " n" + std::to_string(n) + " " + std::string(pad, char('a' + t));
    };
    {
        CBaseLogger log(path.c_str(), false);
        std::vector<std::thread> pool;
        for (int t = 0; t < THREADS; ++t) {
            // t is captured by value because the loop changes it while the threads run; everything
            // else is shared by reference and outlives the join.
            pool.emplace_back([&, t] {
                for (int n = 0; n < ENTRIES; ++n) {
                    log.LogLine(text(t, n).c_str(), 1);
                    log.LogLine("dropped", 0);
                    if (n % 10 == 0)
                        log.StatusChanged(STATUS_READY);
                }
            });
        }
        for (std::thread& th : pool)
            th.join();
    }
    const std::vector<std::string> l = lines();
    // Each thread reports a status at n = 0, 10, up to 290, so 30 times, and 8 threads make 240.
    // With 2400 entries and two banners the file must have 2642 lines, none of them "dropped".
    const size_t statuses = THREADS * ENTRIES / 10;
    ASSERT_EQ(2 + THREADS * ENTRIES + statuses, l.size());
    expectBanner(l.front(), "Start");
    expectBanner(l.back(), "End");
    // The entry number expected next from each thread. Threads may alternate freely in the file,
    // but a lost, repeated or reordered entry breaks its own thread's count.
    std::vector<int> next(THREADS, 0);
    size_t statusSeen = 0;
    for (size_t i = 1; i + 1 < l.size(); ++i) {
        ASSERT_GT(l[i].size(), 10u) << "line " << i;
        const std::string body = l[i].substr(10);
        // Status lines carry no thread number, so they are only counted, and must be sorted out
        // before the parse below.
        if (body == "status: ready") {
            ++statusSeen;
            continue;
        }
        int t = -1, n = -1;
        ASSERT_EQ(2, std::sscanf(body.c_str(), "t%d n%d", &t, &n)) << "line " << i << ": " << body.substr(0, 60);
        // Must be fatal, as t indexes next on the following lines.
        ASSERT_TRUE(t >= 0 && t < THREADS) << body.substr(0, 60);
        // Each thread's entries appear whole and in the order it made them.
        ASSERT_EQ(next[t], n) << "thread " << t;
        ASSERT_EQ(text(t, n), body) << "line " << i << " is not one whole entry";
        ++next[t];
    }
    EXPECT_EQ(statuses, statusSeen);
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(ENTRIES, next[t]);
}

} // namespace
