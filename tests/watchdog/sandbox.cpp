// watchdog_sandbox: the first process of the private namespaces a watchdog
// test runs in (started by "unshare --ipc --mount --pid --fork
// --mount-proc"). It keeps the host's sound state out of reach, runs the
// program given after "--" and reaps every process of the namespace.
//
//   watchdog_sandbox --dir DIR --status FILE --fake-alsactl FILE
//                    [--loopback] [--leftover-queue] [--rlimit-msgqueue N]
//                    [--stdout FILE|-] [--readonly-run [--lock-file]]
//                    [--work-tmpfs BYTES [--fill-work]] -- PROGRAM [ARGS...]
//
// /etc and /usr/sbin become overlays whose writes land in a tmpfs of this
// mount namespace, so the real "cp" and the watchdog's "alsactl" commands
// never change the host: /etc/asound.state holds a known text and
// /usr/sbin/alsactl is the given recording fake; /run is an empty tmpfs of
// its own (the watchdog's lock is there), read-only with --readonly-run
// (holding an empty lock file with --lock-file). With --work-tmpfs the
// program runs in DIR/work, a tmpfs of BYTES holding copies of DIR's
// regular files (but trace, status and stderr), filled to the last byte
// with --fill-work; the test sees it as /proc/<sandbox>/root/DIR/work.
// The program runs in DIR (or DIR/work), with
// FILE (opened for writing, so a FIFO with a reader does too) or nothing
// ("-": closed) as its standard output when --stdout is given;
// when it ends, "exit N" or "signal N" is written to FILE and the sandbox
// stays until it is killed, so that the namespaces can still be looked at.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "heartbeat.h"

namespace {

const char* const SOUND_STATE = "/etc/asound.state";
const char* const SOUND_STATE_BACKUP = "/etc/asound.state.backup";
const char* const SOUND_STATE_TEXT = "sandbox mixer state\n";
const char* const ALSACTL = "/usr/sbin/alsactl";

struct Options {
    std::string dir;
    std::string status;
    std::string fakeAlsactl;
    bool loopback = false;
    bool leftoverQueue = false;
    long rlimitMsgqueue = -1;
    std::string stdoutFile;
    bool readonlyRun = false;
    bool lockFile = false;
    long workTmpfsBytes = -1;
    bool fillWork = false;
    std::vector<char*> program;
};

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "watchdog_sandbox: %s: %s\n", what.c_str(), strerror(errno));
    exit(100);
}

Options parse(int argc, char** argv)
{
    Options o;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                errno = EINVAL;
                fail("missing value of " + a);
            }
            return argv[++i];
        };
        if (a == "--dir")
            o.dir = value();
        else if (a == "--status")
            o.status = value();
        else if (a == "--fake-alsactl")
            o.fakeAlsactl = value();
        else if (a == "--loopback")
            o.loopback = true;
        else if (a == "--leftover-queue")
            o.leftoverQueue = true;
        else if (a == "--stdout")
            o.stdoutFile = value();
        else if (a == "--readonly-run")
            o.readonlyRun = true;
        else if (a == "--lock-file")
            o.lockFile = true;
        else if (a == "--work-tmpfs")
            o.workTmpfsBytes = atol(value().c_str());
        else if (a == "--fill-work")
            o.fillWork = true;
        else if (a == "--rlimit-msgqueue")
            o.rlimitMsgqueue = atol(value().c_str());
        else {
            errno = EINVAL;
            fail("unknown option " + a);
        }
    }
    for (++i; i < argc; ++i)
        o.program.push_back(argv[i]);
    o.program.push_back(nullptr);
    if (o.dir.empty() || o.status.empty() || o.fakeAlsactl.empty() || o.program.size() < 2) {
        errno = EINVAL;
        fail("usage: --dir DIR --status FILE --fake-alsactl FILE -- PROGRAM");
    }
    return o;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
        fail("write " + path);
    fchmod(fd, mode);
    close(fd);
}

void makeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fail("mkdir " + path);
}

// Lays an overlay over target whose upper layer lives in scratch (a tmpfs).
void overlay(const std::string& target, const std::string& scratch, const std::string& name)
{
    const std::string upper = scratch + "/" + name + "-upper";
    const std::string work = scratch + "/" + name + "-work";
    makeDir(upper);
    makeDir(work);
    const std::string data = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0)
        fail("overlay on " + target);
}

void protectHostFiles(const Options& o)
{
    const std::string scratch = o.dir + "/.sandbox";
    makeDir(scratch);
    if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0)
        fail("tmpfs on " + scratch);
    overlay("/etc", scratch, "etc");
    overlay("/usr/sbin", scratch, "sbin");
    writeAll(SOUND_STATE, SOUND_STATE_TEXT, 0644);
    if (unlink(SOUND_STATE_BACKUP) != 0 && errno != ENOENT)
        fail(std::string("unlink ") + SOUND_STATE_BACKUP);
    writeAll(ALSACTL, readAll(o.fakeAlsactl), 0755);
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        fail("tmpfs on /run");
    if (o.lockFile)
        writeAll("/run/TARVOVoIPWatchDog.lock", "", 0600);
    if (o.readonlyRun && mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        fail("read-only /run");
}

// DIR/work: a small tmpfs with copies of DIR's files, full on request.
std::string makeWorkTmpfs(const Options& o)
{
    const std::string work = o.dir + "/work";
    std::vector<std::pair<std::string, std::string>> files;
    if (DIR* d = opendir(o.dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            struct stat st;
            if (name == "trace" || name == "status" || name == "stderr" ||
                stat((o.dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            files.emplace_back(name, readAll(o.dir + "/" + name));
        }
        closedir(d);
    }
    makeDir(work);
    const std::string size = "size=" + std::to_string(o.workTmpfsBytes) + ",mode=0755";
    if (mount("tmpfs", work.c_str(), "tmpfs", 0, size.c_str()) != 0)
        fail("tmpfs on " + work);
    for (const auto& [name, text] : files) {
        struct stat st;
        stat((o.dir + "/" + name).c_str(), &st);
        writeAll(work + "/" + name, text, st.st_mode & 0777);
    }
    if (o.fillWork) {
        int fd = open((work + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string block(4096, 'f');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        while (fd >= 0 && write(fd, "f", 1) > 0) {
        }
        if (fd >= 0)
            close(fd);
    }
    return work;
}

void loopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strcpy(req.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &req) != 0)
        fail("lo flags");
    req.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &req) != 0)
        fail("lo up");
    close(s);
}

// A queue as an earlier, killed watchdog could have left it, with other
// attributes and one message inside.
void leaveQueue()
{
    struct mq_attr attr = {};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 8;
    mqd_t q = mq_open(queueName, O_WRONLY | O_CREAT | O_EXCL, 0666, &attr);
    const char stale[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (q == (mqd_t)-1 || mq_send(q, stale, sizeof stale, 0) != 0)
        fail("leftover queue");
    mq_close(q);
}

void writeStatus(const std::string& path, int status)
{
    std::string text = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status));
    const std::string temp = path + ".tmp";
    writeAll(temp, text + "\n", 0644);
    if (rename(temp.c_str(), path.c_str()) != 0)
        fail("rename " + temp);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse(argc, argv);
    // Only as the first process of fresh namespaces: the mounts below must
    // never reach the host.
    if (getpid() != 1) {
        errno = EPERM;
        fail("must run as pid 1 of a private pid and mount namespace");
    }
    protectHostFiles(o);
    if (o.loopback)
        loopbackUp();
    if (o.leftoverQueue)
        leaveQueue();

    const std::string workDir = o.workTmpfsBytes > 0 ? makeWorkTmpfs(o) : o.dir;

    pid_t program = fork();
    if (program < 0)
        fail("fork");
    if (program == 0) {
        if (chdir(workDir.c_str()) != 0)
            fail("chdir " + workDir);
        if (o.rlimitMsgqueue >= 0) {
            struct rlimit limit = {(rlim_t)o.rlimitMsgqueue, (rlim_t)o.rlimitMsgqueue};
            if (setrlimit(RLIMIT_MSGQUEUE, &limit) != 0)
                fail("setrlimit");
        }
        if (o.stdoutFile == "-") {
            close(STDOUT_FILENO);
        } else if (!o.stdoutFile.empty()) {
            int out = open(o.stdoutFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (out < 0 || dup2(out, STDOUT_FILENO) != STDOUT_FILENO)
                fail("stdout " + o.stdoutFile);
            close(out);
        }
        execvp(o.program[0], o.program.data());
        fail(std::string("exec ") + o.program[0]);
    }

    for (;;) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, 0);
        if (ended == program)
            writeStatus(o.status, status);
        else if (ended < 0 && errno == ECHILD)
            pause();
    }
}
