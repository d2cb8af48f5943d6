#ifndef CEXCEPTION_H
#define CEXCEPTION_H

#include <cstdint>
#include <exception>
#include <string>

// The one exception type of the engine and of the ALSA wrapper: a signed code
// and an owned text. Thrown and caught by value. It is a std::exception too,
// so that whatever reports a stray std::exception (a test framework, a last
// handler) shows its code and text: what() is "code: text".
class CException : public std::exception {
public:
    CException(int32_t c, const char* t) : code(c), text(t ? t : "") {}
    CException(int32_t c, const std::string& t) : code(c), text(t) {}

    const char* what() const noexcept override
    {
        try {
            whatText = std::to_string(code) + ": " + text;
            return whatText.c_str();
        } catch (...) {
            return text.c_str();
        }
    }

    int32_t code;
    std::string text;

private:
    mutable std::string whatText;
};

#endif
