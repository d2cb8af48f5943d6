#ifndef CEXCEPTION_H
#define CEXCEPTION_H

#include <cstdint>
#include <string>

// The one exception type of the engine and of the ALSA wrapper: a signed code
// and an owned text. Thrown and caught by value.
class CException {
public:
    CException(int32_t c, const char* t) : code(c), text(t ? t : "") {}
    CException(int32_t c, const std::string& t) : code(c), text(t) {}

    int32_t code;
    std::string text;
};

#endif
