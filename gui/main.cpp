/*
 * Answers help and version requests, reads the call options and an optional key file, then runs
 * the main window until it closes. Bad options or a key that cannot be loaded end the program with
 * code 1 before a window is made; otherwise the event loop's result is the exit code.
 */
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "cprofile.h"
#include "csecurelink.h"
#include "maindialog.h"

#ifndef TARVO_VERSION
#define TARVO_VERSION "unknown"
#endif

namespace {
// The caller picks the stream: stdout for requested help, stderr after a bad command line.
void printUsage(FILE* out)
{
    fprintf(out, "Usage: TARVOVoIPGui %s\n", CALL_OPTIONS_USAGE);
}
} // namespace

int main(int argc, char* argv[])
{
    // Answered before any window system is asked for: they work without a
    // display.
    for (int i = 1; i < argc; ++i) {
        // Found at any position, even after a wrong option; the first help or version request from
        // the left wins.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            printf("Desktop program of the TARVO VoIP intercom: a call to one peer.\n"
                   "  --profile low|standard  latency profile of the calls\n"
                   "  --echo-cancel           echo control on\n"
                   "  --key FILE              secure calls under the shared key in FILE\n"
                   "  --help                  this text\n"
                   "  --version               the program's version\n"
                   "Qt's own options (-platform, -display, -stylesheet, ...) are accepted too.\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            printf("TARVOVoIPGui %s\n", TARVO_VERSION);
            return 0;
        }
    }
    // Qt takes its own options (-platform, -display, ...) out of argv first.
    QApplication app(argc, argv);
    // The window's application id and WM_CLASS name its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo-voip-gui"));
    const SProfile* profile = &PROFILE_STANDARD;
    bool echoCancel = false;
    const char* keyFile = nullptr;
    int next = 1;
    // Arguments left over are refused too: with argc 3 and next 2, argv[2] was not consumed.
    if (!ParseCallOptions(argc, argv, 1, profile, echoCancel, next, &keyFile) || next < argc) {
        printUsage(stderr);
        return 1;
    }
    SSecureKey key;
    if (keyFile) {
        std::string why;
        if (!LoadSecureKey(keyFile, key, why)) {
            fprintf(stderr, "TARVOVoIPGui: %s\n", why.c_str());
            return 1;
        }
    }
    int result;
    {
        MainDialog dialog(nullptr);
        // Set before the event loop runs, since MainDialog::Start reads these values when a call
        // begins.
        dialog.SetProfile(*profile);
        dialog.SetEchoCancel(echoCancel);
        if (keyFile)
            dialog.SetSecureKey(key);
        dialog.show();
        // Closing the window during a call first stops the call, so the loop goes on until that is
        // done.
        result = app.exec();
    }
    return result;
}
