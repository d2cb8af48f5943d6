// The main of a fuzz target's replay program: every file of the corpus
// folders named on the command line goes once through the target's
// LLVMFuzzerTestOneInput, in name order, as libFuzzer's -runs=0 feeds them.
// The target's own checks (FUZZ_CHECK) abort on a broken invariant; the
// input being replayed is named on standard error first. A folder with no
// input fails the run, so an empty or misplaced corpus cannot pass.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Defined by the targets that set up state once (a dialog, a directory).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::string> inputsOf(const std::string& dir)
{
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return files;
    while (dirent* e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        const std::vector<std::string> files = inputsOf(argv[i]);
        if (files.empty()) {
            fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
            return 1;
        }
        for (const std::string& path : files) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (!in.eof() && in.fail()) {
                fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
                return 1;
            }
            fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
            // An empty input still comes at a valid address, as from libFuzzer.
            static const uint8_t none = 0;
            LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
        }
        printf("%zu inputs of %s replayed\n", files.size(), argv[i]);
    }
    return 0;
}
