#include <QApplication>

#include <cstdio>

#include "cprofile.h"
#include "maindialog.h"

int main(int argc, char* argv[])
{
    // Qt takes its own options (-platform, -display, ...) out of argv first.
    QApplication app(argc, argv);
    // The window's application id and WM_CLASS name its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo-voip-gui"));
    const SProfile* profile = &PROFILE_STANDARD;
    int next = 1;
    if (!ParseProfileOptions(argc, argv, 1, profile, next) || next < argc) {
        fprintf(stderr, "Usage: TARVOVoIPGui %s\n", PROFILE_USAGE);
        return 1;
    }
    int result;
    {
        MainDialog dialog(nullptr);
        dialog.SetProfile(*profile);
        dialog.show();
        result = app.exec();
    }
    return result;
}
