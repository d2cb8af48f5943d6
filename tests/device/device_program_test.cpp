// The device communicator run for real as a process, in a scratch working
// directory, on the virtual card, in network and IPC namespaces of its own
// (it binds the fixed port 10001 and opens the fixed heartbeat queue name).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alsa_config.h"
#include "emulator.h"
#include "netns.h"
#include "process.h"
#include "wav.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    return SplitLines(text);
}

// Returns what follows the label on the first line that starts with it, so "Sent bytes: 330" gives
// "330". A label that is not there gives the "<missing ...>" text, which shows up in a failed
// comparison and makes std::stoull throw instead of passing as a number.
std::string valueAfter(const std::vector<std::string>& ls, const std::string& label)
{
    for (const std::string& l : ls)
        if (l.rfind(label, 0) == 0)
            return l.substr(label.size());
    return "<missing " + label + ">";
}

// Threads of the runtime beneath the program, named like the process:
// qemu-user's RCU thread, ThreadSanitizer's background thread (the program
// is built with the sanitizer the tests are built with).
int runtimeThreads()
{
    int threads = UnderEmulation() ? 1 : 0;
#if defined(__SANITIZE_THREAD__)
    // GCC defines this macro under its thread sanitizer, while clang answers through
    // __has_feature. That test sits in an #if of its own because a preprocessor without
    // __has_feature could not parse the call, even behind a defined() in the same condition.
    ++threads;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    ++threads;
#endif
#endif
    return threads;
}

// Runs the program in a scratch directory and observes it only from outside, through its log, its
// dump file, its standard output and its exit status. SetUp prepares the card and the environment,
// which start() hands to each process. Processes started within one test share the directory, so a
// test that starts several removes the files whose old content would satisfy a later check.
class DeviceProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "private network and IPC namespaces need root";
        // Half beep, half silence: the first 4000 samples are a square wave that changes sign
        // every 8 samples (0 to 7 are -5000, 8 to 15 are +5000), the other 4000 stay 0. At 8000
        // samples a second that is half a second of 500 Hz, then half a second of nothing.
        std::vector<int16_t> beeps(8000);
        for (size_t i = 0; i < 4000; ++i)
            beeps[i] = static_cast<int16_t>(5000 * ((i / 8) % 2 ? 1 : -1));
        source = dir / "mic.wav";
        ASSERT_TRUE(WriteWav(source, beeps));
        // Only the path is set here. The file must not exist at the start, since its presence is
        // what holds the microphone up; tests create and remove it while the program runs.
        stall = dir / "stall";
        AlsaConfig cfg(dir.path());
        cfg.Device("default", {{"capture", "wav:" + source},
                               {"loop", "true"},
                               {"playback", dir / "speaker.wav"},
                               {"stall_file", stall},
                               {"faults", "capture"}});
        cfg.Write();
        env = EnvironmentWith({cfg.EnvPair()});
    }

    // Starts TARVOVoIP with args inside fresh network and IPC namespaces.
    std::unique_ptr<Process> start(const std::vector<std::string>& args)
    {
        // A new network namespace has its loopback down, and the call goes to 127.0.0.1. The
        // program's path arrives as $0 and its arguments as "$@", so the shell splits nothing and
        // even an empty argument survives. Neither unshare (no --fork) nor the exec here makes a
        // new process, so the signals and the pid of the Process are those of the program itself.
        std::string cmd = "ip link set lo up && exec \"$0\" \"$@\"";
        SpawnOptions o;
        o.argv = {"unshare", "--net", "--ipc", "sh", "-c", cmd, TARVOVOIP_PATH};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // The program writes its log and dump under relative names, so this directory decides
        // where log() and dump() find them.
        o.cwd = dir.path();
        o.env = env;
        o.stdoutPath = dir / "stdout.txt";
        o.stderrPath = dir / "stderr.txt";
        return std::make_unique<Process>(o);
    }

    std::string log() const { return ReadFile(dir / "TARVOVoIP.log"); }
    std::string stdoutText() const { return ReadFile(dir / "stdout.txt"); }
    bool logHas(const std::string& s) const { return log().find(s) != std::string::npos; }

    // Asks for a dump and waits until a complete new one is there.
    std::vector<std::string> dump(Process& p)
    {
        // Without this, the wait below could be satisfied by the dump of an earlier request.
        std::remove((dir / "TARVOVoIP.info").c_str());
        p.Signal(SIGUSR1);
        std::vector<std::string> ls;
        WaitUntil([&] {
            ls = lines(ReadFile(dir / "TARVOVoIP.info"));
            // At least 34, not exactly: a low profile and the echo control each add a line after
            // the usual ones.
            return ls.size() >= 34;
        }, 5000ms);
        // After a timeout this is whatever was read last, possibly nothing, so callers check the
        // size before they index into it.
        return ls;
    }

    // Returns the raw wait status, to be read with ExitCode or WIFEXITED. If the program has not
    // ended after 10 seconds the result is -1, for which WIFEXITED is false.
    static int stopAndWait(Process& p)
    {
        p.Signal(SIGINT);
        std::optional<int> st = p.Wait(10000ms);
        return st ? *st : -1;
    }

    // Stalls the microphone until the starved call restarts, then lets it
    // go on; true once the restarted call has logged `line` again (its Start
    // did) and is established after it.
    bool stallUntilRestarted(const std::string& line)
    {
        WriteFile(stall, "");
        // The whole log is searched, so a restart line from earlier would end this wait at once.
        // Call it once per log, and remove the log before the next run in the same directory.
        const bool restarted =
            WaitUntil([&] { return logHas("--Connection is probably lost...restarting"); }, 5000ms);
        // Removed whether or not the restart was seen, so the microphone is never left stalled.
        std::remove(stall.c_str());
        return restarted && WaitUntil(
                                [&] {
                                    const std::string text = log();
                                    // First and last occurrence differ only when the line is there
                                    // at least twice, once from the original start and once from
                                    // the restart. Comparing with the last one keeps the first
                                    // call's "established" from counting for the restarted call.
                                    return text.find(line) != text.rfind(line) &&
                                           text.rfind("status: established") > text.rfind(line);
                                },
                                8000ms);
    }

    TempDir dir{"device"};
    // Both paths steer the card during a run: creating the stall file starves the call, and
    // deleting the source makes the next attempt to open the capture device fail.
    std::string source, stall;
    std::vector<std::string> env;
};

} // namespace

TEST_F(DeviceProgram, NoAddressPrintsTheMessageAndWritesNoLog)
{
    auto p = start({});
    std::optional<int> st = p->Wait(10000ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(ExitCode(*st), 1);
    EXPECT_EQ(stdoutText(), "Je nutne zadat IP adresu!!\n");
    EXPECT_FALSE(FileExists(dir / "TARVOVoIP.log"));
}

// An address the resolver would read another way (octal, short forms) or
// not at all, or one that is no single peer, is refused before the engine
// is made: nothing is sent, no log.
TEST_F(DeviceProgram, AnAddressOtherThanFourDecimalGroupsIsRefused)
{
    const char* const NOT_A_PEER =
        "neni adresa jednoho pocitace (0.0.0.0, 255.255.255.255 a 224.0.0.0 az 239.255.255.255 nelze)";
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3", "musi mit prave ctyri skupiny cislic oddelene teckami"},
        {"127.000.000.001.2345", "musi mit prave ctyri skupiny cislic oddelene teckami"},
        {"0x7f.0.0.1", "smi obsahovat jen cislice 0-9 a tecky"},
        {"127.0.0.256", "skupina je vetsi nez 255"},
        {"localhost", "smi obsahovat jen cislice 0-9 a tecky"},
        {"", "adresa je prazdna"},
        // Well formed, but no one peer answers there (0.0.0.0 is this host).
        {"0.0.0.0", NOT_A_PEER},
        {"255.255.255.255", NOT_A_PEER},
        {"224.0.0.1", NOT_A_PEER},
        {"239.255.255.255", NOT_A_PEER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto p = start({c.first, "7391"});
        std::optional<int> st = p->Wait(10000ms);
        ASSERT_TRUE(st);
        EXPECT_EQ(ExitCode(*st), 1);
        EXPECT_EQ(stdoutText(), std::string("Neplatna IP adresa \"") + c.first + "\": " + c.second +
                                    " (ocekavany tvar je napr. 192.168.1.10)\n");
        EXPECT_FALSE(FileExists(dir / "TARVOVoIP.log"));
        std::remove((dir / "stdout.txt").c_str());
    }
}

TEST_F(DeviceProgram, HeartbeatWithoutWatchdogQueueFailsWith1009)
{
    // A second argument other than 7391 changes nothing: with 7390 the program still wants the
    // watchdog's queue. The new IPC namespace holds no message queues, hence "No such file or
    // directory".
    for (std::vector<std::string> args : {std::vector<std::string>{"127.0.0.1"},
                                          std::vector<std::string>{"127.0.0.1", "7390"}}) {
        auto p = start(args);
        std::optional<int> st = p->Wait(10000ms);
        ASSERT_TRUE(st);
        EXPECT_EQ(ExitCode(*st), 1);
        EXPECT_EQ(stdoutText(), "1009: Could not open watchdog queue (No such file or directory).\n");
        std::remove((dir / "stdout.txt").c_str());
    }
    // Unlike a refused address, this failure comes when the log is already open, so the log gets
    // the exception and its closing line.
    EXPECT_TRUE(logHas("Exception: 1009 - Could not open watchdog queue (No such file or directory)."));
    EXPECT_TRUE(logHas("End log at "));
}

TEST_F(DeviceProgram, RunsUntilSigintAndIgnoresTheOtherSignals)
{
    auto p = start({"127.0.0.1", "7391"});
    ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
    // Sent only once the call is established. SIGKILL and SIGSTOP are left out because no process
    // can ignore them, SIGINT and SIGUSR1 because they have a meaning here. By default the
    // terminal signals (SIGTSTP, SIGTTIN, SIGTTOU) would suspend the program and most of the
    // others would end it.
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR2, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU,
                    SIGSEGV, SIGILL, SIGFPE, SIGABRT})
        p->Signal(sig);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(p->Running());
    EXPECT_FALSE(logHas("status: closing"));

    int st = stopAndWait(*p);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(ExitCode(st), 0);
    std::vector<std::string> ls = lines(log());
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.back().rfind("End log at ", 0), 0u) << ls.back();
    EXPECT_TRUE(logHas("Stop ok"));
    EXPECT_TRUE(logHas("status: stopped"));
    EXPECT_EQ(stdoutText(), "");
}

TEST_F(DeviceProgram, SigintRightAfterADumpRequestStillStops)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto p = start({"127.0.0.1", "7391"});
        ASSERT_TRUE(WaitUntil([&] { return logHas("Start ok"); }, 8000ms)) << log() << stdoutText();
        // No pause between the two, so the stop can arrive while the dump is still pending or
        // being written. The outcome depends on timing, hence several rounds.
        p->Signal(SIGUSR1);
        p->Signal(SIGINT);
        std::optional<int> st = p->Wait(5000ms);
        ASSERT_TRUE(st) << "still running after SIGUSR1 then SIGINT";
        EXPECT_EQ(ExitCode(*st), 0);
        // The next round waits for "Start ok" in this file and would otherwise find this round's
        // line before its own program is ready for signals.
        std::remove((dir / "TARVOVoIP.log").c_str());
    }
}

TEST_F(DeviceProgram, DumpShowsTheCallAndIsReplacedByTheNext)
{
    // Zero-padded groups are decimal; the engine gets the canonical form.
    auto p = start({"127.000.000.001", "7391"});
    ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
    std::this_thread::sleep_for(500ms);

    std::vector<std::string> first = dump(*p);
    ASSERT_EQ(first.size(), 34u) << ReadFile(dir / "TARVOVoIP.info");
    const std::vector<std::string> headings = {
        "**************IP/PORT***************", "**************PLAYBACK**************",
        "**************CAPTURE***************", "**************SENT/RECEIVED***************"};
    EXPECT_EQ(first[0], headings[0]);
    EXPECT_EQ(first[1], "IP addr: 127.0.0.1");
    EXPECT_EQ(first[2], "Port: 10001");
    EXPECT_EQ(first[3], headings[1]);
    EXPECT_EQ(first[17], headings[2]);
    EXPECT_EQ(first[31], headings[3]);
    // The values follow from each other: 170 frames of 2 bytes are 340 bytes, and at 8000 frames a
    // second they last 21250 us. The buffer is four such periods (680 frames, 1360 bytes, 85000
    // us) and the threshold three (510). "Buffer bytes:" has no space after the colon in the dump.
    const std::vector<std::string> block = {
        "Open device: default", "Open mode: ", "Sample format: S16_LE (Signed 16 bit Little Endian)",
        "Channels: 1", "Rate: 8000", "Frame bytes: 2", "Period frames: 170", "Period bytes: 340",
        "Period time [us]: 21250", "Buffer frames: 680", "Buffer bytes:1360", "Buffer time [us]: 85000",
        "Threshold frames: 510"};
    for (int dev = 0; dev < 2; ++dev) {
        for (size_t i = 0; i < block.size(); ++i) {
            std::string expect = block[i];
            if (i == 1)
                expect += dev == 0 ? "PLAYBACK" : "CAPTURE";
            EXPECT_EQ(first[4 + dev * 14 + i], expect);
        }
    }
    unsigned long long sent1 = std::stoull(valueAfter(first, "Sent bytes: "));
    unsigned long long recv1 = std::stoull(valueAfter(first, "Recv bytes: "));
    EXPECT_GT(sent1, 0u);
    EXPECT_EQ(sent1 % 33, 0u);
    EXPECT_EQ(recv1 % 33, 0u);
    EXPECT_EQ(first[32].rfind("Sent bytes: ", 0), 0u);
    EXPECT_EQ(first[33].rfind("Recv bytes: ", 0), 0u);

    std::this_thread::sleep_for(500ms);
    std::vector<std::string> second = dump(*p);
    ASSERT_EQ(second.size(), 34u);
    // Strictly more than before: the totals run on through the call, and a dump does not reset
    // them.
    EXPECT_GT(std::stoull(valueAfter(second, "Sent bytes: ")), sent1);
    EXPECT_GT(std::stoull(valueAfter(second, "Recv bytes: ")), recv1);
    // The file was rewritten whole: no tail of the earlier dump.
    std::string text = ReadFile(dir / "TARVOVoIP.info");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 34);

    EXPECT_EQ(ExitCode(stopAndWait(*p)), 0);
}

// Each thread carries a name of its own in /proc, so top -H, gdb and perf
// tell them apart; the main thread keeps the program's name, by which the
// watchdog's ps finds it.
TEST_F(DeviceProgram, EveryThreadIsNamed)
{
    auto p = start({"127.0.0.1", "7391"});
    ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
    // A multiset, because the runtime's threads repeat the program's name and their number has to
    // match too. An unexpected extra thread fails the comparison just as a missing one does.
    std::multiset<std::string> expected = {"TARVOVoIP", "comm-check",    "comm-capture", "comm-send",
                                           "comm-recv", "comm-playback", "voip-dump"};
    for (int i = 0; i < runtimeThreads(); ++i)
        expected.insert("TARVOVoIP");
    std::vector<std::string> names;
    // The dump thread is started once Start has returned.
    WaitUntil([&] {
        names = ThreadNames(p->pid());
        return std::multiset<std::string>(names.begin(), names.end()) == expected;
    }, 5000ms);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "TARVOVoIP");
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), expected)
        << ::testing::PrintToString(names);
    EXPECT_EQ(ExitCode(stopAndWait(*p)), 0);
}

TEST_F(DeviceProgram, DumpWhileTheEngineRetriesShowsTheCallAndItComesBack)
{
    auto p = start({"127.0.0.1", "7391"});
    ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
    std::this_thread::sleep_for(1000ms);

    // Stall the microphone: the call starves and restarts, and the restart
    // finds its capture source gone, so the engine retries, initialising.
    WriteFile(stall, "");
    ASSERT_TRUE(WaitUntil([&] { return logHas("--Connection is probably lost...restarting"); }, 5000ms)) << log();
    std::remove(source.c_str());
    std::remove(stall.c_str());
    const std::string failed = "--Restart communicator failed(could not open pcm device (";
    ASSERT_TRUE(WaitUntil([&] { return logHas(failed); }, 5000ms)) << log();

    // The call's address and port, bare device records, and the retry.
    std::vector<std::string> ls = dump(*p);
    ASSERT_EQ(ls.size(), 35u) << ReadFile(dir / "TARVOVoIP.info");
    EXPECT_EQ(ls[1], "IP addr: 127.0.0.1");
    EXPECT_EQ(ls[2], "Port: 10001");
    EXPECT_EQ(ls[4], "Open device: ");
    EXPECT_EQ(ls[5], "Open mode: ");
    EXPECT_EQ(ls[6], "Sample format: ");
    EXPECT_EQ(ls[8], "Rate: 0");
    EXPECT_EQ(ls[14], "Buffer bytes:0");
    EXPECT_EQ(ls[18], "Open device: ");
    EXPECT_EQ(ls[30], "Threshold frames: 0");
    EXPECT_GT(std::stoull(valueAfter(ls, "Sent bytes: ")), 0u); // the totals survive
    EXPECT_EQ(ls[34], "Restart: retrying");

    // The microphone is back: the call comes back by itself.
    std::vector<int16_t> beeps(8000);
    for (size_t i = 0; i < 4000; ++i)
        beeps[i] = static_cast<int16_t>(5000 * ((i / 8) % 2 ? 1 : -1));
    ASSERT_TRUE(WriteWav(source, beeps));
    ASSERT_TRUE(WaitUntil([&] { return log().rfind("status: established") > log().rfind(failed); }, 10000ms))
        << log();
    ls = dump(*p);
    ASSERT_EQ(ls.size(), 34u) << ReadFile(dir / "TARVOVoIP.info");
    EXPECT_EQ(ls[4], "Open device: default");
    EXPECT_EQ(ExitCode(stopAndWait(*p)), 0);
}

// SIGINT ends the program within a second in every state: a call whose
// microphone stands still, a restart that is retried.
TEST_F(DeviceProgram, SigintEndsItPromptlyWhateverTheCallIsDoing)
{
    for (const bool retrying : {false, true}) {
        SCOPED_TRACE(retrying ? "retrying" : "microphone still");
        std::remove((dir / "TARVOVoIP.log").c_str());
        std::vector<int16_t> beeps(8000);
        for (size_t i = 0; i < 4000; ++i)
            beeps[i] = static_cast<int16_t>(5000 * ((i / 8) % 2 ? 1 : -1));
        ASSERT_TRUE(WriteWav(source, beeps));
        auto p = start({"127.0.0.1", "7391"});
        ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
        std::this_thread::sleep_for(500ms);
        WriteFile(stall, "");
        ASSERT_TRUE(WaitUntil([&] { return logHas("--Connection is probably lost...restarting"); }, 5000ms))
            << log();
        if (retrying) {
            std::remove(source.c_str());
            std::remove(stall.c_str());
            ASSERT_TRUE(WaitUntil([&] { return logHas("--Restart communicator failed("); }, 5000ms)) << log();
        } else {
            // The restarted call's microphone stands still too.
            std::this_thread::sleep_for(500ms);
        }
        const auto t0 = std::chrono::steady_clock::now();
        p->Signal(SIGINT);
        std::optional<int> st = p->Wait(5000ms);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::remove(stall.c_str());
        ASSERT_TRUE(st) << "still running 5 s after SIGINT";
        std::printf("%s: SIGINT to exit %.3f s\n", retrying ? "retrying" : "microphone still", seconds);
        EXPECT_EQ(ExitCode(*st), 0);
        EXPECT_LT(seconds, UnderEmulation() ? 2.0 : 1.0);
        EXPECT_TRUE(logHas("Stop ok"));
    }
}

TEST_F(DeviceProgram, UnknownOptionsGetTheUsageLine)
{
    const std::string usage =
        "Usage: TARVOVoIP [--echo-cancel] [--profile low|standard] [--key FILE] <peer address> [7391]\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--profile"}, usage},
        {{"--profile", "fast", "127.0.0.1", "7391"}, usage},
        {{"--profile", "127.0.0.1", "7391"}, usage},
        {{"-v", "127.0.0.1", "7391"}, usage},
        {{"--profile", "low", "--quiet", "127.0.0.1", "7391"}, usage},
        {{"--echo-cancel", "--profile", "fast", "127.0.0.1"}, usage},
        {{"--echo-cancel=yes", "127.0.0.1"}, usage},
        {{"--key"}, usage},
        // After the address only the word 7391 (or another plain word): an
        // option or a second address there is refused, not ignored.
        {{"127.0.0.1", "7391", "--echo-cancel"}, usage},
        {{"127.0.0.1", "--echo-cancel"}, usage},
        {{"127.0.0.1", "--profile", "low"}, usage},
        {{"127.0.0.1", "7391", "-v"}, usage},
        {{"127.0.0.1", "127.0.0.2"}, usage},
        {{"127.0.0.1", "7391", "10.0.0.1"}, usage},
        // A profile and no address: the message of a missing address.
        {{"--profile", "low"}, "Je nutne zadat IP adresu!!\n"},
        {{"--profile", "low", "--echo-cancel"}, "Je nutne zadat IP adresu!!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first[0] + " ... (" + std::to_string(c.first.size()) + " arguments)");
        auto p = start(c.first);
        std::optional<int> st = p->Wait(10000ms);
        ASSERT_TRUE(st);
        EXPECT_EQ(ExitCode(*st), 1);
        EXPECT_EQ(stdoutText(), c.second);
        std::remove((dir / "stdout.txt").c_str());
    }
    EXPECT_FALSE(FileExists(dir / "TARVOVoIP.log"));
}

TEST_F(DeviceProgram, EchoControlIsNamedInTheLogAndTheDumpAndSurvivesARestart)
{
    // With either profile: the echo control's line follows the profile's.
    const std::string named = "echo control on: speexdsp echo canceller, 128-sample frames";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> tail;  // the dump's last lines
    };
    const std::vector<Case> cases = {
        {{"--echo-cancel", "127.0.0.1", "7391"}, {"Echo control: on"}},
        {{"--profile", "low", "--echo-cancel", "127.0.0.1", "7391"}, {"Profile: low", "Echo control: on"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The previous case left "established" and a restart in this log, and both waits below
        // would take them for this run's.
        std::remove((dir / "TARVOVoIP.log").c_str());
        auto p = start(c.args);
        ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
        EXPECT_TRUE(logHas(named)) << log();
        // If the profile's line were missing, find would give npos, the largest value, and the
        // comparison would fail as well.
        EXPECT_LT(log().find("profile "), log().find(named));
        std::this_thread::sleep_for(1000ms);
        std::vector<std::string> ls = dump(*p);
        // The standard profile adds no line, so the first case has 35 lines and the second 36,
        // with the profile before the echo control.
        ASSERT_EQ(ls.size(), 34u + c.tail.size()) << ReadFile(dir / "TARVOVoIP.info");
        EXPECT_EQ(ls[33].rfind("Recv bytes: ", 0), 0u);
        EXPECT_EQ(std::vector<std::string>(ls.begin() + 34, ls.end()), c.tail);

        // The restart sets the echo control up anew, still on.
        ASSERT_TRUE(stallUntilRestarted(named)) << log();
        ls = dump(*p);
        ASSERT_EQ(ls.size(), 34u + c.tail.size());
        EXPECT_EQ(std::vector<std::string>(ls.begin() + 34, ls.end()), c.tail);
        EXPECT_EQ(ExitCode(stopAndWait(*p)), 0);
    }
}

TEST_F(DeviceProgram, KeyFilesAreCheckedAndASecureCallAgreesAgainAfterARestart)
{
    const std::string good = std::string(64, 'c') + "\n";
    struct Refusal {
        const char* what;
        std::string content;
        unsigned mode;
        const char* reason;
    } refusals[] = {
        {"readable by everyone", good, 0644, "can be read or written by others than its owner"},
        {"not a key", "secret\n", 0600, "64 hexadecimal digits and a newline are expected"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        WriteFile(dir / "call.key", r.content, r.mode);
        auto p = start({"--key", dir / "call.key", "127.0.0.1", "7391"});
        std::optional<int> st = p->Wait(10000ms);
        ASSERT_TRUE(st);
        EXPECT_EQ(ExitCode(*st), 1);
        EXPECT_EQ(stdoutText().rfind("Klic nelze pouzit: ", 0), 0u) << stdoutText();
        EXPECT_NE(stdoutText().find(r.reason), std::string::npos) << stdoutText();
        EXPECT_FALSE(FileExists(dir / "TARVOVoIP.log"));
        std::remove((dir / "stdout.txt").c_str());
        std::remove((dir / "call.key").c_str());
    }

    // The engine hears itself: its own hellos agree the keys of the call.
    WriteFile(dir / "call.key", good, 0600);
    const std::string named = "secure mode: every datagram sealed";
    auto p = start({"--key", dir / "call.key", "127.0.0.1", "7391"});
    ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
    EXPECT_TRUE(logHas(named)) << log();
    std::this_thread::sleep_for(1000ms);
    std::vector<std::string> ls = dump(*p);
    ASSERT_EQ(ls.size(), 35u) << ReadFile(dir / "TARVOVoIP.info");
    EXPECT_EQ(ls[34], "Secure mode: on");
    EXPECT_EQ(std::stoull(ls[33].substr(std::string("Recv bytes: ").size())) % 54, 0u) << ls[33];
    // A restart makes a new link, which agrees new keys before it plays.
    ASSERT_TRUE(stallUntilRestarted(named)) << log();
    EXPECT_EQ(ExitCode(stopAndWait(*p)), 0);
    EXPECT_TRUE(logHas("secure mode: 0 datagram(s) failed authentication")) << log();
}

TEST_F(DeviceProgram, LowProfileIsNamedInTheLogAndTheDumpAndSurvivesARestart)
{
    auto p = start({"--profile", "low", "127.0.0.1", "7391"});
    ASSERT_TRUE(WaitUntil([&] { return logHas("status: established"); }, 8000ms)) << log() << stdoutText();
    const std::string named = "profile low: playback 80-frame periods, 240-frame buffer, capture 80-frame periods, "
                              "prefill 640 bytes, chunk 160 bytes";
    EXPECT_TRUE(logHas(named)) << log();
    // Playing, not just heard: a call that never finished its prefill is not restarted.
    std::this_thread::sleep_for(1000ms);

    std::vector<std::string> ls = dump(*p);
    ASSERT_EQ(ls.size(), 35u) << ReadFile(dir / "TARVOVoIP.info");
    EXPECT_EQ(ls[10], "Period frames: 80");
    EXPECT_EQ(ls[13], "Buffer frames: 240");
    EXPECT_EQ(ls[16], "Threshold frames: 160");
    EXPECT_EQ(ls[33].rfind("Recv bytes: ", 0), 0u);
    EXPECT_EQ(ls[34], "Profile: low");

    // A stalled microphone starves the call; the restart keeps the profile.
    ASSERT_TRUE(stallUntilRestarted(named)) << log();
    ls = dump(*p);
    ASSERT_EQ(ls.size(), 35u);
    EXPECT_EQ(ls[34], "Profile: low");
    EXPECT_EQ(ExitCode(stopAndWait(*p)), 0);
}
