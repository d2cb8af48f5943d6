#include <QApplication>

#include "maindialog.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    int result;
    {
        MainDialog dialog(nullptr);
        dialog.show();
        result = app.exec();
    }
    return result;
}
