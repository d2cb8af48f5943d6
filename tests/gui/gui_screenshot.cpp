// Takes a picture of the main dialog during a call, as the X server shows it:
// the engine talks to itself on 127.0.0.1 with the virtual sound card.
//   gui_screenshot OUTPUT.png [BYTES]   (run under Xvfb with QT_QPA_PLATFORM=xcb)
// With BYTES the call is stopped first and the counter labels then show the
// texts of BYTES sent and received, as after a call that long (the amounts a
// call of hours or years reaches, which a test cannot wait for).
// GUI_FONT_POINTS=N sets the application font to N points first, as a
// desktop with a larger font does; GUI_ABOUT_SHOT=FILE.png also takes the
// about box, GUI_ALSAINFO_SHOT=FILE.png the ALSA information dialog of the
// call. GUI_THEME=dark gives the application a dark palette (Fusion style)
// first, as a dark desktop theme does.
// Exits 0 when the picture has the dialog's size (424 x 339 at the default
// font) and holds more than a plain background.
#include <QApplication>
#include <QDeadlineTimer>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QPalette>
#include <QTest>
#include <cstdio>

#include "aboutdialog.h"
#include "alsa_config.h"
#include "dark_palette.h"
#include "maindialog.h"
#include "qt_wait.h"
#include "process.h"
#include "udp_port.h"

namespace {


} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [BYTES]\n", argv[0]);
        return 2;
    }
    bool countsGiven = false;
    const qulonglong counts = argc == 3 ? QByteArray(argv[2]).toULongLong(&countsGiven, 10) : 0;
    if (argc == 3 && !countsGiven) {
        std::fprintf(stderr, "BYTES must be a decimal byte count: %s\n", argv[2]);
        return 2;
    }
    testsupport::TempDir dir("gui_screenshot");
    testsupport::AlsaConfig cfg(dir.path());
    cfg.Device("default", {{"capture", "tone:440:8000"}});
    cfg.Use();

    QApplication app(argc, argv);
    if (qEnvironmentVariable("GUI_THEME") == QStringLiteral("dark")) {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setPalette(DarkPalette());
    }
    const int points = qEnvironmentVariableIntValue("GUI_FONT_POINTS");
    if (points > 0)
        QApplication::setFont(QFont(QApplication::font().family(), points));
    int result = 1;
    {
        MainDialog dialog;
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog, 10000)) {
            std::fprintf(stderr, "the dialog was never shown\n");
            return 1;
        }
        // Loopback only, on a port of our own.
        dialog.findChild<QLineEdit*>("leIpAddr")->setText(QStringLiteral("127.0.0.1"));
        dialog.findChild<QLineEdit*>("lePort")->setText(QString::number(ReservedUdpPort()));
        dialog.findChild<QPushButton*>("btnStartStop")->click();

        QLabel* status = dialog.findChild<QLabel*>("lblStatus");
        QLabel* received = dialog.findChild<QLabel*>("lblPrijato");
        const bool talking = QtWaitUntil(
            [&] {
                return status->text() == QStringLiteral("Status: spojeno") &&
                       received->text() != QStringLiteral("Přijato [KB]: 0");
            },
            15000);
        // Let the counters move once more and the view settle.
        QtWaitUntil([] { return false; }, 1500);
        if (countsGiven) {
            dialog.findChild<QPushButton*>("btnStartStop")->click();
            const QString amount = FormatKilobytes(counts);
            dialog.findChild<QLabel*>("lblOdeslano")->setText(QStringLiteral("Odes. [KB]: ") + amount);
            received->setText(QStringLiteral("Přijato [KB]: ") + amount);
            QtWaitUntil([] { return false; }, 500);
        }

        const QImage shot = dialog.screen()->grabWindow(dialog.winId()).toImage();
        const QString infoShot = qEnvironmentVariable("GUI_ALSAINFO_SHOT");
        if (!infoShot.isEmpty() && !countsGiven) {
            // The dialog the "ALSA Info" button opens, with this call's reports.
            QTimer::singleShot(800, [infoShot] {
                QWidget* info = QApplication::activeModalWidget();
                if (info) {
                    info->screen()->grabWindow(info->winId()).toImage().save(infoShot, "PNG");
                    info->close();
                }
            });
            dialog.findChild<QPushButton*>("btnInfo")->click();
        }
        const QString aboutShot = qEnvironmentVariable("GUI_ABOUT_SHOT");
        if (!aboutShot.isEmpty()) {
            AboutDialog about(nullptr);
            about.show();
            if (QTest::qWaitForWindowExposed(&about, 10000)) {
                QtWaitUntil([] { return false; }, 300);
                about.screen()->grabWindow(about.winId()).toImage().save(aboutShot, "PNG");
            }
        }
        const bool saved = shot.save(QString::fromLocal8Bit(argv[1]), "PNG");
        QSet<QRgb> colours;
        for (int y = 0; y < shot.height(); y += 3)
            for (int x = 0; x < shot.width(); x += 3)
                colours.insert(shot.pixel(x, y));
        std::printf("call %s, font %s %g pt, picture %dx%d with %lld colours, saved %s as %s\n",
                    talking ? "connected" : "NOT connected", qPrintable(QFontInfo(dialog.font()).family()),
                    dialog.font().pointSizeF(), shot.width(), shot.height(),
                    static_cast<long long>(colours.size()), saved ? "ok" : "FAILED", argv[1]);
        const QSize expected = points > 0 ? dialog.size() : QSize(424, 339);
        result = (talking && saved && shot.size() == expected && colours.size() > 8) ? 0 : 1;

        if (!countsGiven)
            dialog.findChild<QPushButton*>("btnStartStop")->click();
    }
    return result;
}
