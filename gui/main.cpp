#include <QApplication>

#include "maindialog.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The window's application id and WM_CLASS name its menu entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo-voip-gui"));
    int result;
    {
        MainDialog dialog(nullptr);
        dialog.show();
        result = app.exec();
    }
    return result;
}
