// The process table as /proc shows it: the look-up of a running
// communicator and of the members of a process group, without any command
// or scratch file.
#include "watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

bool ReadProcessStat(pid_t pid, ProcessInfo& info)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // "pid (comm) state ppid pgrp ...": comm holds at most 15 bytes, any
    // of them, ')' and blanks included, so it ends at the last ')'.
    char stat[512];
    ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0)
        return false;
    stat[n] = '\0';
    const char* nameStart = strchr(stat, '(');
    const char* nameEnd = strrchr(stat, ')');
    int ppid = 0;
    int pgrp = 0;
    char state = 0;
    if (!nameStart || !nameEnd || nameEnd < nameStart ||
        sscanf(nameEnd + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
        return false;
    info.pid = pid;
    info.comm.assign(nameStart + 1, nameEnd);
    info.state = state;
    info.pgrp = (pid_t)pgrp;
    return true;
}

std::vector<ProcessInfo> ListProcesses()
{
    std::vector<ProcessInfo> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        ProcessInfo info;
        // A process that ended meanwhile is simply not listed.
        if (ReadProcessStat((pid_t)pid, info))
            found.push_back(info);
    }
    closedir(proc);
    return found;
}

bool IsRunning(const ProcessInfo& info)
{
    // A zombie ('Z') or a dying process ('X') runs no call.
    return info.state != 'Z' && info.state != 'X';
}

int GetCommunicatorPID()
{
    // Of several communicators the first, the lowest id, as ps lists them.
    pid_t first = -1;
    for (const ProcessInfo& info : ListProcesses())
        if (info.comm == wd::COMMUNICATOR_NAME && IsRunning(info) && (first < 0 || info.pid < first))
            first = info.pid;
    return (int)first;
}
