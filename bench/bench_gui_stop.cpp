// Where the time of the desktop program's Stop goes, on whatever "default"
// device the ALSA configuration gives (bench/gui-stop-pulse runs it on a
// private PulseAudio): the dialog's Stop as a click on the button, the
// engine's Stop alone, and closing each device alone. Calls go to 127.0.0.1
// on a free port.
//   bench_gui_stop [ROUNDS [engine-first]]   (QT_QPA_PLATFORM=offscreen is enough)
#include <QApplication>
#include <QGuiApplication>
#include <QStyleHints>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTime>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "calsa.h"
#include "ccommunicator.h"
#include "maindialog.h"
#include "qt_wait.h"
#include "udp_port.h"

namespace {

void Report(const char* what, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%-34s no rounds\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s n=%zu  min %.1f  median %.1f  max %.1f ms\n", what, ms.size(), ms.front(),
                ms[ms.size() / 2], ms.back());
}

double MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Keeps when each worker said it ended, counted from the start of Stop.
class EndTimes : public CAbsLogger {
public:
    void LogLine(const char* text, int level) override
    {
        if (level != 1 || !text)
            return;
        std::lock_guard<std::mutex> g(m);
        if (stopping)
            ends.emplace_back(text, MsSince(stopStart));
    }
    void StatusChanged(CCommunicatorStatus) override {}
    void BeginStop()
    {
        std::lock_guard<std::mutex> g(m);
        stopStart = std::chrono::steady_clock::now();
        stopping = true;
    }
    std::vector<std::pair<std::string, double>> Ends()
    {
        std::lock_guard<std::mutex> g(m);
        return ends;
    }

private:
    std::mutex m;
    bool stopping = false;
    std::chrono::steady_clock::time_point stopStart;
    std::vector<std::pair<std::string, double>> ends;
};

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QApplication app(argc, argv);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> talk(1000, 2500);   // ms of call before Stop

    // The dialog: Stop as the user clicks it, from the running call to idle.
    std::vector<double> dialogMs;
    std::map<std::string, std::vector<double>> dialogLineMs;
    auto runDialog = [&]() -> bool {
        {
        MainDialog dialog;
        dialog.show();
        QLineEdit* ip = dialog.findChild<QLineEdit*>("leIpAddr");
        QLineEdit* port = dialog.findChild<QLineEdit*>("lePort");
        QPushButton* button = dialog.findChild<QPushButton*>("btnStartStop");
        QLabel* status = dialog.findChild<QLabel*>("lblStatus");
        ip->setText(QStringLiteral("127.0.0.1"));
        for (int r = 0; r < rounds; ++r) {
            port->setText(QString::number(ReservedUdpPort()));
            button->click();
            if (!QtWaitUntil([&] { return status->text() == QStringLiteral("Status: spojeno"); }, 10000)) {
                std::fprintf(stderr, "round %d: the call never connected\n", r);
                return false;
            }
            QtWaitUntil([] { return false; }, talk(random));
            QElapsedTimer t;
            t.start();
            button->click();
            // The engine's Stop runs off the GUI thread: the dialog is idle
            // once its result is back.
            QtWaitUntil([&] { return dialog.State() == MainDialog::CallState::IDLE; }, 10000);
            dialogMs.push_back(double(t.nsecsElapsed()) / 1e6);
            // The next Start is no second click of a double-click.
            QtWaitUntil([] { return false; },
                        std::max(200, QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50));
            // The log's stamps (taken when the engine reported) place the
            // workers' ends after the closing status.
            QListView* view = dialog.findChild<QListView*>("listView");
            QTime closing;
            for (int row = 0; row < view->model()->rowCount(); ++row) {
                const QString e = view->model()->index(row, 0).data().toString();
                const QTime at = QTime::fromString(e.left(12), QStringLiteral("hh:mm:ss.zzz"));
                const QString text = e.mid(14);
                if (text == QStringLiteral("Status: ukončování"))
                    closing = at;
                else if (closing.isValid() && text.endsWith(QStringLiteral(" end")))
                    dialogLineMs[text.toStdString()].push_back(closing.msecsTo(at));
            }
        }
    }
        return true;
    };
    // The order can be turned round ("engine-first"), to see whether one
    // kind of call leaves the sound server otherwise for the other.
    const bool engineFirst = argc > 2 && std::string(argv[2]) == "engine-first";
    if (!engineFirst && !runDialog())
        return 1;
    // The engine alone: Start, a while of call, Stop.
    std::vector<double> engineMs;
    std::map<std::string, std::vector<double>> lineMs;
    for (int r = 0; r < rounds; ++r) {
        EndTimes logger;
        CCommunicator comm;
        try {
            comm.Start("127.0.0.1", static_cast<unsigned short>(ReservedUdpPort()), &logger, "default",
                       "default", false);
        } catch (const CException& e) {
            std::fprintf(stderr, "engine start: %d %s\n", e.code, e.text.c_str());
            return 1;
        }
        // As in the dialog's rounds: the call connected, then a while of it.
        const bool connected =
            QtWaitUntil([&] { return comm.GetStatus() == STATUS_ESTABLISHED; }, 10000);
        QtWaitUntil([] { return false; }, talk(random));
        if (!connected)
            std::printf("engine round %d: never connected\n", r);
        logger.BeginStop();
        const auto t0 = std::chrono::steady_clock::now();
        comm.Stop();
        engineMs.push_back(MsSince(t0));
        for (const auto& e : logger.Ends())
            lineMs[e.first].push_back(e.second);
    }

    if (engineFirst && !runDialog())
        return 1;

    // Each device alone: opened as the engine opens it, a second of sound
    // moved, then closed.
    std::vector<double> playbackCloseMs, captureCloseMs;
    for (int r = 0; r < rounds; ++r) {
        std::vector<unsigned char> block(320);
        try {
            CAlsa playback;
            playback.Open(SND_PCM_STREAM_PLAYBACK, 1, 8000, SND_PCM_FORMAT_S16_LE, "default");
            for (int i = 0; i < 50; ++i)
                playback.PlayData(block.data(), unsigned(block.size()));
            auto t0 = std::chrono::steady_clock::now();
            playback.Close();
            playbackCloseMs.push_back(MsSince(t0));

            CAlsa capture;
            capture.Open(SND_PCM_STREAM_CAPTURE, 1, 8000, SND_PCM_FORMAT_S16_LE, "default");
            for (int i = 0; i < 50; ++i)
                capture.CaptureData(block.data(), unsigned(block.size()));
            t0 = std::chrono::steady_clock::now();
            capture.Close();
            captureCloseMs.push_back(MsSince(t0));
        } catch (const CException& e) {
            std::fprintf(stderr, "device: %d %s\n", e.code, e.text.c_str());
            return 1;
        }
    }

    Report("dialog Stop (click to idle)", dialogMs);
    for (const auto& l : dialogLineMs)
        Report(("  dialog log \"" + l.first + "\"").c_str(), l.second);
    Report("engine Stop alone", engineMs);
    for (const auto& l : lineMs)
        Report(("  engine line \"" + l.first + "\"").c_str(), l.second);
    Report("playback device close", playbackCloseMs);
    Report("capture device close", captureCloseMs);
    return 0;
}
