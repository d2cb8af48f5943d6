// The device communicator on its own ground: the working directory holds
// what an attacker or a careless operator left there (a FIFO, links, a full
// file system), or an error repeats on every attempt. The real program runs
// in private mount, IPC, network and pid namespaces (the watchdog tests'
// sandbox), in a working directory of its own; the test reaches that
// directory through /proc/<pid>/cwd, which also works for a file system
// mounted inside the namespace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "process.h"
#include "wallclock.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char* const INFO = "TARVOVoIP.info";
const char* const INFO_TEMP = "TARVOVoIP.info.tmp";
const char* const LOG = "TARVOVoIP.log";
const size_t DUMP_LINES = 34;
// SIGINT must end the program within this, whatever was planted.
const Millis STOP_BOUND(3000);
const Millis LONG_WAIT(15000);

// The text of path when it is a regular file (never opens anything else,
// so a FIFO under the name is not given a reader by the test).
std::optional<std::string> regularText(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return ReadFile(path);
}

bool isCompleteDump(const std::optional<std::string>& text)
{
    return text && !text->empty() && text->back() == '\n' && SplitLines(*text).size() == DUMP_LINES &&
           text->rfind("**************IP/PORT***************\n", 0) == 0;
}

std::set<std::string> entriesOf(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// TARVOVoIP as the program of a sandbox: the sandbox is the first process
// of fresh mount, IPC, network (lo up) and pid namespaces; `inside` is shell
// run there in the working directory before the program starts.
class SandboxedCommunicator {
public:
    struct Options {
        std::vector<std::string> args = {"127.0.0.1", "7391"};
        std::string inside;
        bool leftoverQueue = false;  // a queue nobody reads
        std::vector<std::string> env;
    };

    SandboxedCommunicator(const TempDir& dir, const std::string& work, const Options& o)
        : status(dir / "status")
    {
        WriteFile(dir / "fake-alsactl", "#!/bin/sh\nexit 0\n", 0755);
        SpawnOptions spawn;
        spawn.argv = {"unshare", "--ipc", "--mount", "--propagation", "private", "--net", "--pid", "--fork",
                      "--kill-child", "--mount-proc", WATCHDOG_SANDBOX, "--dir", work, "--status", status,
                      "--fake-alsactl", dir / "fake-alsactl", "--loopback"};
        if (o.leftoverQueue)
            spawn.argv.push_back("--leftover-queue");
        const std::string script = o.inside + "\nexec \"$0\" \"$@\"";
        spawn.argv.insert(spawn.argv.end(), {"--", "sh", "-c", script, TARVOVOIP_PATH});
        spawn.argv.insert(spawn.argv.end(), o.args.begin(), o.args.end());
        spawn.env = o.env;
        spawn.stdoutPath = dir / "stdout.txt";
        spawn.stderrPath = dir / "stderr.txt";
        unshare = std::make_unique<Process>(spawn);
    }

    // Host pid of the communicator (-1 when it does not run within timeout).
    pid_t Pid(Millis timeout = LONG_WAIT)
    {
        if (pid > 0)
            return pid;
        WaitUntil(
            [&] {
                for (pid_t sandbox : ChildrenOf(unshare->pid()))
                    for (pid_t child : ChildrenOf(sandbox))
                        if (CommandName(child) == "TARVOVoIP" && ProcessAlive(child))
                            pid = child;
                return pid > 0;
            },
            timeout);
        return pid;
    }
    // A file of its working directory, as the test can reach it.
    std::string Path(const std::string& name) { return "/proc/" + std::to_string(Pid()) + "/cwd/" + name; }

    // Asks for dumps until a complete one is there; its text.
    std::optional<std::string> Dump(Millis timeout = Millis(5000))
    {
        std::optional<std::string> text;
        const double until = NowMs() + static_cast<double>(timeout.count());
        while (NowMs() < until) {
            kill(Pid(), SIGUSR1);
            if (WaitUntil([&] { return isCompleteDump(text = regularText(Path(INFO))); }, Millis(300)))
                return text;
        }
        return std::nullopt;
    }

    // SIGINT; the exit line of the sandbox ("exit N") if it came in time.
    std::optional<std::string> Interrupt(Millis bound)
    {
        kill(Pid(), SIGINT);
        if (!WaitUntil([&] { return FileExists(status); }, bound))
            return std::nullopt;
        std::vector<std::string> lines = SplitLines(ReadFile(status));
        return lines.empty() ? std::string() : lines.front();
    }

private:
    std::string status;
    std::unique_ptr<Process> unshare;
    pid_t pid = -1;
};

class DeviceGround : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "private namespaces need root";
    }

    // The program's working directory, beside the files the test keeps.
    static std::string workIn(const TempDir& dir)
    {
        const std::string work = dir / "work";
        EXPECT_EQ(0, mkdir(work.c_str(), 0755));
        return work;
    }

    // A card that plays to out.wav and captures a tone (or fails as told);
    // variables adds to the environment.
    std::vector<std::string> cardEnv(const std::string& dirPath,
                                     std::vector<std::pair<std::string, std::string>> extra = {},
                                     std::vector<std::pair<std::string, std::string>> variables = {})
    {
        AlsaConfig cfg(dirPath);
        std::vector<std::pair<std::string, std::string>> opts = {{"capture", "tone:440:8000"},
                                                                 {"playback", dirPath + "/out.wav"}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        cfg.Device("default", opts);
        cfg.Write();
        variables.push_back(cfg.EnvPair());
        return EnvironmentWith(variables);
    }
};

// Waits for the end of the dump attempt asked for after watch() was called:
// the dump file closed after writing (a dump written in place), renamed into
// place, or its temporary file removed (a dump that failed).
class DumpAttemptWatch {
public:
    explicit DumpAttemptWatch(const std::string& dir) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    }
    ~DumpAttemptWatch()
    {
        if (fd >= 0)
            close(fd);
    }
    bool WaitForEnd(Millis timeout)
    {
        return WaitUntil(
            [&] {
                alignas(inotify_event) char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0) {
                    for (char* p = buf; p < buf + n;) {
                        const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
                        const std::string name = e->len ? e->name : "";
                        if (((e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && name == INFO) ||
                            ((e->mask & IN_DELETE) && name == INFO_TEMP))
                            return true;
                        p += sizeof(inotify_event) + e->len;
                    }
                }
                return false;
            },
            timeout);
    }

private:
    int fd;
};

// Every case plants something in the working directory, then the program
// runs, is exercised and must end on SIGINT within the bound with its usual
// end lines in the log (where the case puts the log).
TEST_F(DeviceGround, PlantedFilesNeitherHangNorLoseTheDumpNorAreWrittenThrough)
{
    struct Run {
        const TempDir& dir;
        std::string work;
        SandboxedCommunicator& comm;
    };
    struct Case {
        const char* name;
        std::function<void(const TempDir& dir, const std::string& work)> plant;  // before the start
        std::string inside;               // shell in the namespaces before the start
        std::string logFile;              // where the log lands, relative to dir; "" nowhere
        std::function<void(Run&)> exercise;
    };
    // A reader of a planted FIFO, opened before the program starts.
    int fifoReader = -1;
    const std::string precious = "precious\n";

    const std::vector<Case> cases = {
        {"the dump's name is a FIFO without a reader",
         [](const TempDir&, const std::string& work) { ASSERT_EQ(0, mkfifo((work + "/" + INFO).c_str(), 0644)); }, "", "work/TARVOVoIP.log",
         [](Run& r) {
             EXPECT_TRUE(isCompleteDump(r.comm.Dump())) << "no dump replaced the FIFO";
         }},
        {"the dump's name and its temporary name are links to other files",
         [&](const TempDir& dir, const std::string& work) {
             WriteFile(dir / "victim-info", precious);
             WriteFile(dir / "victim-temp", precious);
             ASSERT_EQ(0, symlink((dir / "victim-info").c_str(), (work + "/" + INFO).c_str()));
             ASSERT_EQ(0, symlink((dir / "victim-temp").c_str(), (work + "/" + INFO_TEMP).c_str()));
         },
         "", "work/TARVOVoIP.log",
         [&](Run& r) {
             EXPECT_TRUE(isCompleteDump(r.comm.Dump())) << "no dump in place of the link";
             EXPECT_EQ(precious, ReadFile(r.dir / "victim-info")) << "written through the dump's link";
             EXPECT_EQ(precious, ReadFile(r.dir / "victim-temp")) << "written through the temporary link";
             EXPECT_FALSE(entriesOf(r.work).count(INFO_TEMP)) << "temporary name left behind";
         }},
        {"the dump's temporary name is a folder",
         [](const TempDir&, const std::string& work) {
             ASSERT_EQ(0, mkdir((work + "/" + INFO_TEMP).c_str(), 0755));
         },
         "", "work/TARVOVoIP.log",
         [](Run& r) {
             // Every dump fails the same way: the log says why, once.
             const std::string why = "--" + std::string(INFO) + " not written (unlink " + INFO_TEMP +
                                     ": Is a directory)";
             const auto count = [&] {
                 const std::string log = ReadFile(r.work + "/" + LOG);
                 size_t n = 0;
                 for (size_t at = log.find(why); at != std::string::npos; at = log.find(why, at + 1))
                     ++n;
                 return n;
             };
             for (int i = 0; i < 3; ++i) {
                 kill(r.comm.Pid(), SIGUSR1);
                 EXPECT_TRUE(WaitUntil([&] { return count() >= 1; }, Millis(3000))) << ReadFile(r.work + "/" + LOG);
                 std::this_thread::sleep_for(Millis(200));
             }
             EXPECT_EQ(count(), 1u);
             EXPECT_FALSE(FileExists(r.work + "/" + INFO));
         }},
        {"the log's name is a FIFO with a reader",
         [&](const TempDir&, const std::string& work) {
             const std::string fifo = work + "/" + LOG;
             ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
             fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fifoReader, 0);
         },
         "", "",
         [&](Run& r) {
             EXPECT_TRUE(isCompleteDump(r.comm.Dump())) << "the program does not run";
             char buf[4096];
             ssize_t n = read(fifoReader, buf, sizeof buf);
             EXPECT_LE(n, 0) << "log written into the FIFO: " << std::string(buf, n > 0 ? size_t(n) : 0);
         }},
        {"the file system is full; the log is a link to a file elsewhere",
         nullptr,
         "mount -t tmpfs -o size=64k tmpfs \"$PWD\" && cd \"$PWD\" && ln -s ../TARVOVoIP.log TARVOVoIP.log || exit 9",
         "TARVOVoIP.log",
         [&](Run& r) {
             const std::string filler = r.comm.Path("filler");
             // Fills the file system to the last block.
             auto fill = [&] {
                 int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                 ASSERT_GE(fd, 0);
                 const std::string block(4096, 'x');
                 while (write(fd, block.data(), block.size()) > 0) {
                 }
                 close(fd);
             };
             // Asks for dumps until one has been attempted.
             auto attempt = [&] {
                 DumpAttemptWatch watch(r.comm.Path(""));
                 bool seen = false;
                 for (int i = 0; i < 20 && !seen; ++i) {
                     kill(r.comm.Pid(), SIGUSR1);
                     seen = watch.WaitForEnd(Millis(300));
                 }
                 EXPECT_TRUE(seen) << "no dump attempted";
             };

             // No dump yet: a failed one leaves nothing, not an empty file.
             fill();
             attempt();
             EXPECT_EQ((std::set<std::string>{LOG, "filler"}), entriesOf(r.comm.Path("")))
                 << "a dump of " << ReadFile(r.comm.Path(INFO)).size() << " bytes is left";
             ASSERT_EQ(0, unlink(filler.c_str()));
             std::remove(r.comm.Path(INFO).c_str());

             // A good dump, then the disk full again: a complete dump stays
             // (the good one, as long as no new one could be written whole).
             ASSERT_TRUE(isCompleteDump(r.comm.Dump()));
             fill();
             attempt();
             EXPECT_TRUE(isCompleteDump(regularText(r.comm.Path(INFO)))) << "the last good dump is gone";
             EXPECT_EQ((std::set<std::string>{INFO, LOG, "filler"}), entriesOf(r.comm.Path("")));

             // With room again the next dump replaces the old one.
             ASSERT_EQ(0, unlink(filler.c_str()));
             std::remove(r.comm.Path(INFO).c_str());
             EXPECT_TRUE(isCompleteDump(r.comm.Dump()));
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("ground");
        const std::string work = workIn(dir);
        SandboxedCommunicator::Options o;
        o.inside = c.inside;
        o.env = cardEnv(dir.path());
        if (c.plant)
            c.plant(dir, work);
        auto comm = std::make_unique<SandboxedCommunicator>(dir, work, o);
        Run r{dir, work, *comm};
        ASSERT_GT(comm->Pid(), 0) << ReadFile(dir / "stderr.txt");
        // Sound played: the call runs, so SIGUSR1 has its handler (before
        // that it would end the program).
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "out.wav").size() > 44 + 3400; }, LONG_WAIT))
            << ReadFile(dir / "stdout.txt") << ReadFile(dir / "stderr.txt");
        c.exercise(r);

        const double asked = NowMs();
        const std::optional<std::string> exit = comm->Interrupt(STOP_BOUND);
        EXPECT_EQ("exit 0", exit.value_or("still running after SIGINT"));
        std::cout << "[ measured ] " << c.name << ": stopped " << NowMs() - asked << " ms after SIGINT\n";
        EXPECT_EQ("", ReadFile(dir / "stdout.txt"));
        if (!c.logFile.empty()) {
            const std::string log = ReadFile(dir / c.logFile);
            std::vector<std::string> ls = SplitLines(log);
            ASSERT_FALSE(ls.empty());
            EXPECT_EQ(0u, ls.back().rfind("End log at ", 0)) << log;
            EXPECT_NE(std::string::npos, log.find(": Stop ok\n")) << log;
            EXPECT_NE(std::string::npos, log.find(": status: stopped\n")) << log;
        }
        if (fifoReader >= 0) {
            close(fifoReader);
            fifoReader = -1;
        }
    }
}

// Under the watchdog (heartbeat on), a call whose devices keep failing is
// given up after a bound (shortened here through the environment) with one
// line and exit status 4, so that the watchdog's next start can bind the
// port; without the watchdog it goes on trying.
TEST_F(DeviceGround, DevicesThatKeepFailingUnderTheWatchdogEndItWithStatus4)
{
    struct Case {
        const char* name;
        const char* faults;
        std::vector<std::string> args;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"every playback write fails, heartbeat on", "playback", {"127.0.0.1"}, true},
        {"every capture read fails, heartbeat on", "capture", {"127.0.0.1"}, true},
        {"every playback write fails, no watchdog", "playback", {"127.0.0.1", "7391"}, false},
    };
    const std::string given = "--The sound devices have kept failing for ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("ground-failing");
        const std::string work = workIn(dir);
        SandboxedCommunicator::Options o;
        o.args = c.args;
        o.leftoverQueue = true;
        o.env = cardEnv(dir.path(), {{"fail_transfers", "EIO"}, {"faults", c.faults}},
                        {{"TARVOVOIP_DEVICES_FAILING_EXIT_MS", "1500"}});
        const double started = NowMs();
        SandboxedCommunicator comm(dir, work, o);
        ASSERT_GT(comm.Pid(), 0) << ReadFile(dir / "stderr.txt");
        const bool ended = WaitUntil([&] { return FileExists(dir / "status"); }, Millis(c.ends ? 15000 : 4000));
        const std::string log = ReadFile(work + "/" + LOG);
        if (c.ends) {
            ASSERT_TRUE(ended) << log;
            std::cout << "[ measured ] " << c.name << ": ended " << NowMs() - started << " ms after the start\n";
            EXPECT_EQ("exit 4", SplitLines(ReadFile(dir / "status")).front());
            size_t lines = 0;
            for (const std::string& l : SplitLines(log))
                lines += l.find(given) != std::string::npos;
            EXPECT_EQ(lines, 1u) << log;
            EXPECT_NE(std::string::npos, log.find(": Stop ok\n")) << log;
        } else {
            EXPECT_FALSE(ended) << ReadFile(dir / "status");
            EXPECT_EQ(std::string::npos, log.find(given)) << log;
            EXPECT_EQ("exit 0", comm.Interrupt(STOP_BOUND).value_or("still running after SIGINT"));
        }
    }
}

// An error that comes back on every attempt fills the log at the pace of the
// attempts (about 100 lines a second for the heartbeat). The first few lines
// of a kind go out at once, then one a second with the count left out.
TEST_F(DeviceGround, RepeatedErrorLinesAreRateLimitedWithTheCountLeftOut)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool leftoverQueue;
        std::vector<std::pair<std::string, std::string>> card;
        std::string text;  // the repeated line, without its stamp
    };
    const std::vector<Case> cases = {
        {"heartbeats into a queue nobody reads", {"127.0.0.1"}, true, {}, "mq_send() error"},
        {"every capture transfer fails",
         {"127.0.0.1", "7391"},
         false,
         {{"fail_transfers", "EIO"}, {"faults", "capture"}},
         "---5: snd_pcm_readi(): Input/output error"},
    };
    const unsigned BURST = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("repeats");
        const std::string work = workIn(dir);
        SandboxedCommunicator::Options o;
        o.args = c.args;
        o.leftoverQueue = c.leftoverQueue;
        o.env = cardEnv(dir.path(), c.card);
        SandboxedCommunicator comm(dir, work, o);
        ASSERT_GT(comm.Pid(), 0) << ReadFile(dir / "stderr.txt");
        const std::string logPath = work + "/" + LOG;
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(logPath).find(": Start ok\n") != std::string::npos; },
                              LONG_WAIT))
            << ReadFile(logPath) << ReadFile(dir / "stdout.txt");
        const double started = NowMs();
        std::this_thread::sleep_for(3500ms);
        ASSERT_EQ("exit 0", comm.Interrupt(STOP_BOUND).value_or("still running after SIGINT"));
        const double seconds = (NowMs() - started) / 1000.0;

        // The kind's lines: the text alone or with the count; the line after
        // the stop began is the count the stop flushed.
        const std::string log = ReadFile(logPath);
        size_t lines = 0, counted = 0, withCount = 0;
        std::map<std::string, int> perStamp;  // rate-limited lines per second stamp
        bool stopping = false;
        for (const std::string& l : SplitLines(log)) {
            const std::string body = l.size() > 10 ? l.substr(10) : "";
            if (body == "status: closing")
                stopping = true;
            if (body.rfind(c.text, 0) != 0)
                continue;
            ++lines;
            const std::string rest = body.substr(c.text.size());
            if (!rest.empty()) {
                unsigned long n = 0;
                ASSERT_EQ(1, std::sscanf(rest.c_str(), " (%lu more)", &n)) << l;
                ASSERT_EQ(" (" + std::to_string(n) + " more)", rest) << l;
                counted += n;
                ++withCount;
            }
            if (lines > BURST && !stopping)
                ++perStamp[l.substr(0, 8)];
        }
        std::cout << "[ measured ] " << c.name << ": " << lines << " lines for " << lines + counted
                  << " errors in " << seconds << " s\n";
        EXPECT_GE(lines, BURST) << log;
        EXPECT_LE(lines, BURST + static_cast<size_t>(seconds) + 2) << log;
        EXPECT_GE(withCount, 1u) << log;
        // About 50 to 100 failed attempts a second are all accounted for.
        EXPECT_GE(lines + counted, static_cast<size_t>(10 * seconds)) << log;
        // Lines a second apart share a stamp only when one was written late.
        for (const auto& [stamp, n] : perStamp)
            EXPECT_LE(n, 2) << "more than one line a second at " << stamp << ":\n" << log;
        // The rest of the log is as ever.
        for (const char* usual : {": Capture start\n", ": Start ok\n", ": Stop ok\n", ": status: stopped\n"})
            EXPECT_NE(std::string::npos, log.find(usual)) << usual;
        EXPECT_EQ(0u, SplitLines(log).back().rfind("End log at ", 0)) << log;
    }
}

// The program started with its standard streams closed, with its console a
// full pipe nobody reads, or with its wall clock an hour off the kernel's
// while its heartbeats go into a queue nobody reads: it runs its call (or
// ends with its failure) and SIGINT stops it within the usual bound.
TEST_F(DeviceGround, ClosedStreamsAFullConsoleAndAMovedClockNeitherStopNorHangIt)
{
    struct Case {
        const char* name;
        std::string inside;  // shell before the start; FIFO stands for a full FIFO's path
        std::vector<std::string> args;
        bool leftoverQueue;
        std::string clock;  // libfaketime's offset of the wall clock; "" none
        std::string exit;   // "": runs a call until SIGINT; else how it ends by itself
    };
    const std::vector<Case> cases = {
        {"standard input closed", "exec <&-", {"127.0.0.1", "7391"}, false, "", ""},
        {"all three standard streams closed", "exec <&- >&- 2>&-", {"127.0.0.1", "7391"}, false, "", ""},
        // No watchdog queue: the start fails, and its line cannot go out.
        {"standard output a full pipe, the start fails", "exec >FIFO", {"127.0.0.1"}, false, "", "exit 1"},
        {"wall clock an hour ahead, heartbeats nobody reads", "", {"127.0.0.1"}, true, "+3600", ""},
        {"wall clock an hour behind, heartbeats nobody reads", "", {"127.0.0.1"}, true, "-3600", ""},
    };
    bool skipped = false;  // a case that needs a moved clock where it cannot be
    // Each case in a function of its own: a failed one ends only itself.
    auto runCase = [&](const Case& c) {
        TempDir dir("streams");
        const std::string work = workIn(dir);
        const std::string fifo = dir / "console";
        int reader = -1;
        struct ReaderGuard {
            int& fd;
            ~ReaderGuard()
            {
                if (fd >= 0)
                    close(fd);
            }
        } guard{reader};
        SandboxedCommunicator::Options o;
        o.inside = c.inside;
        if (o.inside.find("FIFO") != std::string::npos) {
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            while (write(writer, "x", 1) > 0) {
            }
            close(writer);
            o.inside.replace(o.inside.find("FIFO"), 4, fifo);
        }
        o.args = c.args;
        o.leftoverQueue = c.leftoverQueue;
        std::vector<std::pair<std::string, std::string>> variables;
        if (!c.clock.empty()) {
            if (!WallClockUnmovable().empty()) {
                skipped = true;
                return;
            }
            variables = WallClockMovedBy(c.clock);
        }
        o.env = cardEnv(dir.path(), {}, variables);
        SandboxedCommunicator comm(dir, work, o);
        const std::string status = dir / "status";
        if (!c.exit.empty()) {
            const double started = NowMs();
            ASSERT_TRUE(WaitUntil([&] { return FileExists(status); }, STOP_BOUND + Millis(2000)))
                << "still running (blocked in its failure line?)";
            std::cout << "[ measured ] " << c.name << ": ended " << NowMs() - started << " ms after the start\n";
            EXPECT_EQ(c.exit, SplitLines(ReadFile(status)).front());
            EXPECT_NE(std::string::npos, ReadFile(work + "/" + LOG).find("Exception: 1009 - "));
        } else {
            ASSERT_GT(comm.Pid(), 0) << ReadFile(dir / "stderr.txt");
            ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "out.wav").size() > 44 + 3400; }, LONG_WAIT))
                << "no call: " << ReadFile(dir / "stdout.txt") << ReadFile(dir / "stderr.txt")
                << ReadFile(work + "/" + LOG);
            std::this_thread::sleep_for(500ms);
            const double asked = NowMs();
            EXPECT_EQ("exit 0", comm.Interrupt(STOP_BOUND).value_or("still running after SIGINT"));
            std::cout << "[ measured ] " << c.name << ": stopped " << NowMs() - asked << " ms after SIGINT\n";
            const std::string log = ReadFile(work + "/" + LOG);
            EXPECT_NE(std::string::npos, log.find(": Stop ok\n")) << log;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
    if (skipped)
        GTEST_SKIP() << "the cases of a moved wall clock: " << WallClockUnmovable();
}

}  // namespace
