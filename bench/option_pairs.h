// The "--name value" options of a benchmark's command line.
#ifndef BENCH_OPTION_PAIRS_H
#define BENCH_OPTION_PAIRS_H

#include <cstring>
#include <functional>
#include <initializer_list>

namespace bench {

struct OptionPair {
    const char* name;                          // "--seconds"
    std::function<void(const char*)> take;     // gets the word after the name
};

// argv[1..] read as pairs of a name and its value: each value of a name in
// `known` goes to its take; the pairs of other names, and a last name
// without a value, are passed over.
inline void ReadOptionPairs(int argc, char** argv, std::initializer_list<OptionPair> known)
{
    for (int i = 1; i + 1 < argc; i += 2)
        for (const OptionPair& o : known)
            if (!strcmp(argv[i], o.name)) {
                o.take(argv[i + 1]);
                break;
            }
}

}  // namespace bench

#endif
