// LoadConf fed arbitrary file bytes. The input becomes TARVOVoIP.conf in a
// private working directory; LoadConf's result, the key map and the two
// commands must be what a plain model of the line rules gives:
//   - lines are what fgets with a limit of 250 reads: up to and including a
//     line end, at most 249 bytes; a longer line goes on as a line of its own;
//     a zero byte ends the text of its line;
//   - the key runs up to the first blank (space or tab); no blank: no pair;
//   - the value lies between the first double quote at or after that blank
//     and the last one of the line, or, when these are one quote, runs from
//     it to the end of the line as read; no such quote: no pair;
//   - the first occurrence of a key wins;
//   - success needs both command keys; on failure the commands stay.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "fuzz_support.h"
#include "watchdog.h"

namespace {

const char* const KEY_ALSA = "ALSA_RESTART_COMMAND";
const char* const KEY_COMM = "COMM_START_COMMAND";
const size_t LINE_LIMIT = 249;
const char* const UNTOUCHED = "untouched by a failed LoadConf";

// The private directory LoadConf reads in. The fuzzer itself keeps its own
// working directory, where its corpus and crash paths point.
std::string workDir;
int fuzzerDir = -1;

void removeWorkDir()
{
    unlink((workDir + "/" + CONF_FILENAME).c_str());
    rmdir(workDir.c_str());
}

std::map<std::string, std::string> modelKeys(const uint8_t* data, size_t size)
{
    std::map<std::string, std::string> keys;
    size_t pos = 0;
    while (pos < size) {
        size_t len = 0;
        while (pos + len < size && len < LINE_LIMIT) {
            ++len;
            if (data[pos + len - 1] == '\n')
                break;
        }
        std::string line(reinterpret_cast<const char*>(data + pos), len);
        pos += len;
        line = line.substr(0, line.find('\0'));

        const size_t blank = line.find_first_of(" \t");
        if (blank == std::string::npos)
            continue;
        const size_t open = line.find('"', blank);
        if (open == std::string::npos)
            continue;
        const size_t close = line.rfind('"');
        const std::string value = close == open ? line.substr(open + 1) : line.substr(open + 1, close - open - 1);
        keys.emplace(line.substr(0, blank), value);
    }
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-loadconf.XXXXXX";
    fuzzerDir = open(".", O_RDONLY | O_DIRECTORY);
    if (!mkdtemp(&templ[0]) || fuzzerDir < 0) {
        perror("fuzz_loadconf: private working directory");
        abort();
    }
    workDir = templ;
    atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FUZZ_CHECK(chdir(workDir.c_str()) == 0);
    FILE* f = fopen(CONF_FILENAME, "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(fclose(f) == 0);

    ALSA_RESTART_COMMAND = UNTOUCHED;
    COMM_START_COMMAND = UNTOUCHED;
    const int rc = LoadConf();
    FUZZ_CHECK(fchdir(fuzzerDir) == 0);

    if (size > (size_t)wd::CONF_MAX_BYTES) {
        // Refused unread: nothing of it is kept.
        FUZZ_CHECK(rc == 0 && configFile.empty() && !confRefusal.empty());
        FUZZ_CHECK(ALSA_RESTART_COMMAND == UNTOUCHED && COMM_START_COMMAND == UNTOUCHED);
        return 0;
    }
    FUZZ_CHECK(confRefusal.empty());
    const std::map<std::string, std::string> expected = modelKeys(data, size);
    const bool complete = expected.count(KEY_ALSA) && expected.count(KEY_COMM);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(rc == (complete ? 1 : 0));
    FUZZ_CHECK(configFile == expected);
    if (complete) {
        FUZZ_CHECK(ALSA_RESTART_COMMAND == expected.at(KEY_ALSA));
        FUZZ_CHECK(COMM_START_COMMAND == expected.at(KEY_COMM));
        FUZZ_CHECK(missingConfKey.empty());
    } else {
        FUZZ_CHECK(ALSA_RESTART_COMMAND == UNTOUCHED && COMM_START_COMMAND == UNTOUCHED);
        FUZZ_CHECK(missingConfKey == (expected.count(KEY_ALSA) ? KEY_COMM : KEY_ALSA));
    }
    return 0;
}
