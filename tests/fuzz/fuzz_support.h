#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

// Helpers of the fuzz targets: invariant checks and a reader that cuts the
// input into operations.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

// An invariant of a fuzz target: when it fails, the line and the condition
// go to standard error and the process aborts, which libFuzzer reports as a
// crash and saves the input for.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);  \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// Reads the input front to back; past its end every number reads as 0.
class FuzzReader {
public:
    FuzzReader(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool done() const { return pos >= size; }
    unsigned byte() { return pos < size ? data[pos++] : 0; }
    unsigned u16() { return byte() | byte() << 8; }
    // Up to n bytes of the input itself; n becomes the number taken.
    const uint8_t* take(unsigned& n)
    {
        n = static_cast<unsigned>(std::min<size_t>(n, size - pos));
        const uint8_t* p = data + pos;
        pos += n;
        return p;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

#endif
