#include <QApplication>

#include <cstdio>

#include "cprofile.h"
#include "csecurelink.h"
#include "maindialog.h"

int main(int argc, char* argv[])
{
    // Qt takes its own options (-platform, -display, ...) out of argv first.
    QApplication app(argc, argv);
    // The window's application id and WM_CLASS name its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo-voip-gui"));
    const SProfile* profile = &PROFILE_STANDARD;
    bool echoCancel = false;
    const char* keyFile = nullptr;
    int next = 1;
    if (!ParseCallOptions(argc, argv, 1, profile, echoCancel, next, &keyFile) || next < argc) {
        fprintf(stderr, "Usage: TARVOVoIPGui %s\n", CALL_OPTIONS_USAGE);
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
        dialog.SetProfile(*profile);
        dialog.SetEchoCancel(echoCancel);
        if (keyFile)
            dialog.SetSecureKey(key);
        dialog.show();
        result = app.exec();
    }
    return result;
}
