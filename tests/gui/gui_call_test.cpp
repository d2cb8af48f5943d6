// Calls started and stopped from the main dialog: the engine talks to itself
// on 127.0.0.1 over a free UDP port, with the virtual sound card as both
// devices.
#include <QDate>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QStyleHints>
#include <QGuiApplication>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "alsa_config.h"
#include "alsainfo.h"
#include "formfit.h"
#include "gui_test_util.h"
#include "maindialog.h"
#include "process.h"
#include "udp_port.h"

namespace {

QString Today()
{
    return QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"));
}

// The on-screen entries without their time stamps ("hh:mm:ss.zzz: ").
QStringList Texts(const QStringList& entries)
{
    QStringList out;
    for (const QString& e : entries)
        out << (e.length() > 14 && e.at(12) == QLatin1Char(':') ? e.mid(14) : e);
    return out;
}

class CallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new testsupport::TempDir("gui_call");
        testsupport::AlsaConfig cfg(dir->path());
        // While the stall file exists the capture clock stands still.
        cfg.Device("default", {{"capture", "tone:440:8000"},
                               {"stall_file", StallFile()},
                               {"faults", "capture"}});
        // Devices that open and then fail every transfer.
        cfg.Device("badplay", {{"capture", "tone:440:8000"}, {"fail_transfers", "EIO"}, {"faults", "playback"}});
        cfg.Device("busycap", {{"capture", "tone:440:8000"}, {"fail_transfers", "EBUSY"}, {"faults", "capture"}});
        cfg.Use();
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static std::string StallFile() { return *dir / "stall"; }

    void SetUp() override
    {
        QFile::remove(kLogFile);
        std::remove(StallFile().c_str());
        // Clicks of these tests come as far apart as a user's single clicks.
        savedDoubleClick = QGuiApplication::styleHints()->mouseDoubleClickInterval();
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(1);
        dialog = std::make_unique<MainDialog>();
        dialog->show();
        ip = Child<QLineEdit>(dialog.get(), "leIpAddr");
        port = Child<QLineEdit>(dialog.get(), "lePort");
        devPlay = Child<QLineEdit>(dialog.get(), "leDevPlay");
        devCap = Child<QLineEdit>(dialog.get(), "leDevCap");
        startStop = Child<QPushButton>(dialog.get(), "btnStartStop");
        info = Child<QPushButton>(dialog.get(), "btnInfo");
        status = Child<QLabel>(dialog.get(), "lblStatus");
        sent = Child<QLabel>(dialog.get(), "lblOdeslano");
        received = Child<QLabel>(dialog.get(), "lblPrijato");
        // Never the form's default peer: only loopback, on a port of our own.
        ip->setText(QStringLiteral("127.0.0.1"));
        callPort = ReservedUdpPort();
        ASSERT_NE(callPort, 0);
        port->setText(QString::number(callPort));
    }

    // A stalled capture thread would keep the dialog's Stop waiting.
    void TearDown() override
    {
        std::remove(StallFile().c_str());
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(savedDoubleClick);
    }

    void ExpectIdle()
    {
        EXPECT_EQ(dialog->State(), MainDialog::CallState::IDLE);
        for (QLineEdit* e : {ip, port, devPlay, devCap})
            EXPECT_TRUE(e->isEnabled()) << e->objectName().toStdString();
        EXPECT_EQ(ShownText(startStop->text()), QStringLiteral("Start"));
        EXPECT_TRUE(startStop->isEnabled());
        EXPECT_FALSE(info->isEnabled());
    }
    void ExpectRunning()
    {
        EXPECT_EQ(dialog->State(), MainDialog::CallState::RUNNING);
        for (QLineEdit* e : {ip, port, devPlay, devCap})
            EXPECT_FALSE(e->isEnabled()) << e->objectName().toStdString();
        EXPECT_EQ(ShownText(startStop->text()), QStringLiteral("Stop"));
        EXPECT_TRUE(info->isEnabled());
    }
    // The engine's Start and Stop run off the GUI thread: the dialog is
    // running or idle once the event loop has brought their results back.
    bool WaitState(MainDialog::CallState s, int seconds = 10)
    {
        return WaitFor([&] { return dialog->State() == s; }, seconds);
    }
    void StartCall()
    {
        startStop->click();
        ASSERT_TRUE(WaitState(MainDialog::CallState::RUNNING))
            << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
        ExpectRunning();
    }
    void StopCall()
    {
        startStop->click();
        ASSERT_TRUE(WaitState(MainDialog::CallState::IDLE));
        ExpectIdle();
    }
    // Starts a call with the dialog's settings, waits until it is
    // established and stops it again; the log view's lines by then.
    QStringList LogOfOneCall()
    {
        StartCall();
        EXPECT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }))
            << status->text().toStdString();
        StopCall();
        return Texts(ScreenLog(dialog.get()));
    }
    // Clicks Start expecting the "Error" box; returns its text.
    QString StartExpectingError()
    {
        QString title, text;
        int buttons = 0;
        HandleModalLater<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            buttons = int(box->buttons().size());
            box->button(QMessageBox::Ok)->click();
        });
        startStop->click();
        EXPECT_TRUE(WaitFor([&] { return !title.isEmpty() && dialog->State() == MainDialog::CallState::IDLE; }));
        EXPECT_EQ(title, QStringLiteral("Error"));
        EXPECT_EQ(buttons, 1);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        return text;
    }

    static testsupport::TempDir* dir;
    std::unique_ptr<MainDialog> dialog;
    QLineEdit *ip, *port, *devPlay, *devCap;
    QPushButton *startStop, *info;
    QLabel *status, *sent, *received;
    int callPort = 0;
    int savedDoubleClick = 400;
};
testsupport::TempDir* CallTest::dir = nullptr;

TEST_F(CallTest, StartTalkStop)
{
    const QString started = QStringLiteral("Začátek logu ") + Today();
    const QString ended = QStringLiteral("Konec logu ") + Today();

    StartCall();
    // The engine hears itself: ready, then connected.
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }))
        << status->text().toStdString();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("TARVO VoIP GUI :: spojeno"));
    QStringList log = Texts(ScreenLog(dialog.get()));
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first(), started);
    for (const char* e : {"Status: inicializace", "net ok", "audio ok", "gsm codec ok", "Start ok",
                          "Status: spuštěno", "Status: spojeno"})
        EXPECT_TRUE(log.contains(QString::fromUtf8(e))) << e;
    EXPECT_LT(log.indexOf(QStringLiteral("Status: spuštěno")), log.indexOf(QStringLiteral("Status: spojeno")));

    // Counters: kilobytes both ways, refreshed once per second.
    ASSERT_TRUE(WaitFor([&] {
        return sent->text() != QStringLiteral("Odes. [KB]: 0") &&
               received->text() != QStringLiteral("Přijato [KB]: 0");
    }));
    EXPECT_TRUE(sent->text().startsWith(QStringLiteral("Odes. [KB]: ")));
    EXPECT_TRUE(received->text().startsWith(QStringLiteral("Přijato [KB]: ")));
    const double kb = sent->text().mid(12).toDouble();
    EXPECT_GT(kb, 0.0);
    EXPECT_LT(kb, 100.0);   // 1.6 KB per second of call

    // ALSA Info shows what the card granted for this call.
    QStringList infoLines;
    HandleModalLater<AlsaInfo>([&](AlsaInfo* box) {
        infoLines = Child<QTextEdit>(box, "textEdit")->toPlainText().split(QLatin1Char('\n'));
        box->close();
    });
    info->click();
    ASSERT_EQ(infoLines.size(), 26);
    EXPECT_EQ(infoLines[0], QStringLiteral("***********PLAYBACK**********"));
    EXPECT_EQ(infoLines[1], QStringLiteral("Open device: default"));
    EXPECT_EQ(infoLines[3], QStringLiteral("Channels: 1"));
    EXPECT_EQ(infoLines[4], QStringLiteral("Rate: 8000"));
    EXPECT_EQ(infoLines[13], QStringLiteral("***********CAPTURE**********"));
    EXPECT_EQ(infoLines[14], QStringLiteral("Open device: default"));
    EXPECT_EQ(infoLines[17], QStringLiteral("Rate: 8000"));

    QElapsedTimer stopping;
    stopping.start();
    startStop->click();
    ASSERT_TRUE(WaitState(MainDialog::CallState::IDLE));
    const qint64 stopMs = stopping.elapsed();
    std::cout << "[ figure ] Stop took " << stopMs << " ms\n";
    EXPECT_LT(stopMs, 5000);
    ExpectIdle();
    EXPECT_NE(sent->text(), QStringLiteral("Odes. [KB]: 0"));   // the last amounts stay

    ASSERT_TRUE(WaitFor([&] { return ScreenLog(dialog.get()).last() == ended; }));
    EXPECT_EQ(status->text(), QStringLiteral("Status: zastaveno"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("TARVO VoIP GUI :: zastaveno"));
    log = Texts(ScreenLog(dialog.get()));
    const int closing = int(log.indexOf(QStringLiteral("Status: ukončování")));
    ASSERT_GE(closing, 0);
    EXPECT_EQ(log.mid(log.size() - 3), (QStringList{"Stop ok", "Status: zastaveno", ended}));
    EXPECT_EQ(log.count(ended), 1);

    const QStringList file = Texts(FileLines(kLogFile));
    ASSERT_FALSE(file.isEmpty());
    EXPECT_EQ(file.first(), QStringLiteral("Zacatek logu ") + Today());
    EXPECT_TRUE(file.contains(QStringLiteral("Status: spusteno")));
    EXPECT_TRUE(file.contains(QStringLiteral("Status: ukoncovani")));
    EXPECT_EQ(file.last(), ended);

    // A second call starts with a fresh on-screen log; the file grows on.
    const int fileLines = int(file.size());
    StartCall();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    log = Texts(ScreenLog(dialog.get()));
    EXPECT_EQ(log.first(), started);
    EXPECT_FALSE(log.contains(ended));
    StopCall();
    ASSERT_TRUE(WaitFor([&] { return ScreenLog(dialog.get()).last() == ended; }));
    EXPECT_GT(FileLines(kLogFile).size(), fileLines);
}

struct RejectedCase {
    const char* playback;
    const char* capture;
    const char* hint;
};

TEST_F(CallTest, RejectedDeviceShowsTheEngineErrorAndStaysIdle)
{
    // The capture device is opened first, so the second case fails with the
    // capture device already open.
    const RejectedCase cases[] = {
        {"default", "nosuchcard", "Zkontrolujte zařízení pro záznam „nosuchcard“: nepodařilo se ho otevřít."},
        {"nosuchcard", "default", "Zkontrolujte zařízení pro přehrávání „nosuchcard“: nepodařilo se ho otevřít."},
    };
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.capture);
        QFile::remove(kLogFile);
        devPlay->setText(QString::fromLatin1(c.playback));
        devCap->setText(QString::fromLatin1(c.capture));

        // The engine's text, then one line naming the device that failed.
        const QStringList box = StartExpectingError().split(QLatin1Char('\n'));
        ASSERT_EQ(box.size(), 2) << box.join(QLatin1Char('|')).toStdString();
        const QString text = box[0];
        EXPECT_TRUE(text.startsWith(QStringLiteral("could not open pcm device ("))) << text.toStdString();
        EXPECT_EQ(box[1], QString::fromUtf8(c.hint));
        ExpectIdle();

        const QString ended = QStringLiteral("Konec logu ") + Today();
        ASSERT_TRUE(WaitFor([&] { return Texts(ScreenLog(dialog.get())).count(ended) == 2; }));
        QCoreApplication::processEvents();
        const QStringList expected = {
            QStringLiteral("Začátek logu ") + Today(),
            QStringLiteral("Status: inicializace"),
            QStringLiteral("net ok"),
            QStringLiteral("Exception: 1003 - ") + text,
            ended,
            QStringLiteral("Status: ukončování"),
            QStringLiteral("Stop ok"),
            QStringLiteral("Status: zastaveno"),
            ended,
        };
        EXPECT_EQ(Texts(ScreenLog(dialog.get())), expected);
        EXPECT_EQ(status->text(), QStringLiteral("Status: zastaveno"));
        const QStringList file = Texts(FileLines(kLogFile));
        EXPECT_EQ(file.first(), QStringLiteral("Zacatek logu ") + Today());
        EXPECT_EQ(file.count(ended), 2);
    }
    // The devices are free again: a call with good names runs.
    devPlay->setText(QStringLiteral("default"));
    devCap->setText(QStringLiteral("default"));
    StartCall();
    StopCall();
}

// The fields are checked before anything starts: a wrong one gets a Czech
// box naming it and why, the focus, and no engine, log entry or datagram.
TEST_F(CallTest, WrongFieldsAreNamedBeforeAnythingStarts)
{
    struct FieldCase {
        const char* address;
        const char* port;
        const char* field;
        const char* message;
    };
    const FieldCase cases[] = {
        {"127.0.0.1", "", "lePort", "Port není zadán. Zadejte číslo 1–65535."},
        {"127.0.0.1", "0", "lePort", "Port „0“ není platný: zadejte číslo 1–65535."},
        {"127.0.0.1", "00000", "lePort", "Port „00000“ není platný: zadejte číslo 1–65535."},
        {"127.0.0.1", "99999", "lePort", "Port „99999“ není platný: zadejte číslo 1–65535."},
        {"1.2.3", "10001", "leIpAddr",
         "IP adresa „1.2.3“ není platná: musí mít právě čtyři čísla oddělená tečkami. "
         "Zadejte čtyři čísla 0–255 oddělená tečkami, např. 192.168.1.10."},
        {"127.1", "10001", "leIpAddr",
         "IP adresa „127.1“ není platná: musí mít právě čtyři čísla oddělená tečkami. "
         "Zadejte čtyři čísla 0–255 oddělená tečkami, např. 192.168.1.10."},
        {"", "10001", "leIpAddr",
         "IP adresa není zadána. Zadejte čtyři čísla 0–255 oddělená tečkami, např. 192.168.1.10."},
    };
    const QStringList before = ScreenLog(dialog.get());
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.address + std::string(" / ") + c.port);
        // Typed as a user does, then Start clicked with the mouse.
        for (std::pair<QLineEdit*, const char*> f : {std::make_pair(ip, c.address), std::make_pair(port, c.port)}) {
            f.first->selectAll();
            QTest::keyClick(f.first, Qt::Key_Backspace);
            QTest::keyClicks(f.first, QString::fromUtf8(f.second));
            ASSERT_EQ(f.first->text(), QString::fromUtf8(f.second));
        }
        QString title, text;
        HandleModalLater<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        QTest::mouseClick(startStop, Qt::LeftButton);
        EXPECT_EQ(title, QStringLiteral("Chybné nastavení"));
        EXPECT_EQ(text, QString::fromUtf8(c.message));
        ExpectIdle();
        EXPECT_EQ(dialog->focusWidget()->objectName(), QString::fromLatin1(c.field));
        QCoreApplication::processEvents();
        EXPECT_EQ(ScreenLog(dialog.get()), before);
        EXPECT_FALSE(QFile::exists(kLogFile));
    }
}

// A port another program holds: the engine's text and a line naming the port.
TEST_F(CallTest, APortInUseIsNamed)
{
    int held = -1;
    ASSERT_EQ(BindUdp(callPort, &held), callPort);
    const QStringList box = StartExpectingError().split(QLatin1Char('\n'));
    close(held);
    EXPECT_EQ(box, (QStringList{QStringLiteral("could not start UDP server"),
                                QStringLiteral("Zkontrolujte port %1: nejspíš ho už používá jiný program.").arg(callPort)}));
    ExpectIdle();
    ASSERT_TRUE(WaitFor([&] { return ScreenLog(dialog.get()).last().startsWith("Konec logu"); }));
    EXPECT_TRUE(Texts(ScreenLog(dialog.get())).contains(
        QStringLiteral("Exception: 1001 - could not start UDP server!")));
}

// Where the call's datagrams go, seen by a raw socket on loopback: to the
// address the text shows read in decimal, never to its octal reading.
TEST_F(CallTest, ZeroPaddedGroupsAreDecimalOnTheWire)
{
    const int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (raw < 0)
        GTEST_SKIP() << "a raw socket needs CAP_NET_RAW";
    ip->setText(QStringLiteral("127.000.000.010"));
    StartCall();
    std::map<std::string, int> seen;   // destination of the datagrams to the call's port
    QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired() && seen["127.0.0.10"] < 20) {
        char packet[2048];
        pollfd p = {raw, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = recv(raw, packet, sizeof packet, 0);
        if (n < 28)
            continue;
        const int ihl = (packet[0] & 0x0f) * 4;
        uint16_t dport;
        std::memcpy(&dport, packet + ihl + 2, 2);
        if (ntohs(dport) != callPort)
            continue;
        in_addr dst;
        std::memcpy(&dst, packet + 16, 4);
        ++seen[inet_ntoa(dst)];
    }
    close(raw);
    StopCall();
    EXPECT_GE(seen["127.0.0.10"], 20);
    EXPECT_EQ(seen.count("127.0.0.8"), 0u);
    EXPECT_EQ(seen.size(), 1u);
}

// The window system's input queued while Start or Stop held the GUI thread,
// as the window receives it: posted to the dialog's window.
void PostMouse(QWidget* dialog, QWidget* target, QEvent::Type type, Qt::MouseButtons held)
{
    const QPointF at = target->mapTo(dialog, QPointF(target->rect().center()));
    const QPointF global = target->mapToGlobal(QPointF(target->rect().center()));
    QCoreApplication::postEvent(dialog->windowHandle(),
                                new QMouseEvent(type, at, at, global, Qt::LeftButton, held, Qt::NoModifier));
}

void PostClick(QWidget* dialog, QWidget* target)
{
    PostMouse(dialog, target, QEvent::MouseButtonPress, Qt::LeftButton);
    PostMouse(dialog, target, QEvent::MouseButtonRelease, Qt::NoButton);
}

// A double-click on Start starts the call once, however far apart its two
// clicks within the double-click interval, and a run of quick clicks counts
// once too: posted as the window system delivers them, or clicked with time
// for the call to have started in between.
TEST_F(CallTest, ADoubleClickOnStartStartsOnce)
{
    ASSERT_NE(dialog->windowHandle(), nullptr);
    const int interval = 500;
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval);
    const std::vector<std::vector<int>> cases = {{30}, {80}, {150}, {250}, {100, 100, 100}, {}};
    for (const std::vector<int>& gaps : cases) {
        SCOPED_TRACE(::testing::PrintToString(gaps));
        if (gaps.empty()) {
            // As Qt delivers a double-click: the second press comes with a
            // double-click event of its own, all queued at once.
            PostClick(dialog.get(), startStop);
            PostMouse(dialog.get(), startStop, QEvent::MouseButtonPress, Qt::LeftButton);
            PostMouse(dialog.get(), startStop, QEvent::MouseButtonDblClick, Qt::LeftButton);
            PostMouse(dialog.get(), startStop, QEvent::MouseButtonRelease, Qt::NoButton);
        } else {
            QTest::mouseClick(startStop, Qt::LeftButton);
            for (int gap : gaps) {
                QtWaitUntil([] { return false; }, gap);
                QTest::mouseClick(startStop, Qt::LeftButton);
            }
        }
        ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }))
            << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
        QtWaitUntil([] { return false; }, interval + 300);
        ExpectRunning();
        EXPECT_FALSE(Texts(ScreenLog(dialog.get())).contains(QStringLiteral("Status: ukončování")));
        StopCall();
        QtWaitUntil([] { return false; }, interval + 100);
    }
}

// Clicks and keys that come while Stop runs are dropped: the call stays
// stopped. While it stops the window shows so, the call still running.
TEST_F(CallTest, StopShowsItselfAndDropsInputMeanwhile)
{
    startStop->click();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));

    // What lblStatus paints, and whether the call still held its port then.
    struct Painted {
        QString text;
        bool callRunning;
        bool buttonEnabled;
        QString title;
    };
    std::vector<Painted> painted;
    struct PaintSpy : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                onPaint();
            return false;
        }
    } spy;
    spy.onPaint = [&] {
        int fd = -1;
        const bool held = BindUdp(callPort, &fd) != callPort;
        if (fd >= 0)
            close(fd);
        painted.push_back({status->text(), held, startStop->isEnabled(), dialog->windowTitle()});
    };
    status->installEventFilter(&spy);

    // The Stop click, then a click and a Space on the button that come while
    // Stop runs: the one that would start a new call.
    PostClick(dialog.get(), startStop);
    PostClick(dialog.get(), startStop);
    startStop->setFocus();
    QCoreApplication::postEvent(startStop, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
    QCoreApplication::postEvent(startStop, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
    ASSERT_TRUE(WaitFor([&] { return ShownText(startStop->text()) == QStringLiteral("Start"); }));
    WaitFor([] { return false; }, 1);
    status->removeEventFilter(&spy);

    ExpectIdle();
    const QStringList log = Texts(ScreenLog(dialog.get()));
    EXPECT_EQ(log.count(QStringLiteral("Začátek logu ") + Today()), 1) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(log.last(), QStringLiteral("Konec logu ") + Today());
    EXPECT_FALSE(QFile::exists(kLogFile) &&
                 FileLines(kLogFile).count(QStringLiteral("Zacatek logu ") + Today()) != 1);

    bool shownStopping = false;
    for (const Painted& p : painted) {
        if (p.text == QStringLiteral("Status: ukončování") && p.callRunning) {
            shownStopping = true;
            EXPECT_FALSE(p.buttonEnabled);
            EXPECT_EQ(p.title, QStringLiteral("TARVO VoIP GUI :: ukončování"));
        }
    }
    EXPECT_TRUE(shownStopping) << "the window never showed the call stopping while it still ran";
}

// Enter stops no call, wherever the focus is; from the address or the port
// field it starts one.
TEST_F(CallTest, EnterStartsFromTheFieldsAndNeverStops)
{
    for (QLineEdit* field : {ip, port}) {
        SCOPED_TRACE(field->objectName().toStdString());
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(WaitState(MainDialog::CallState::RUNNING));
        ExpectRunning();
        // The focus left the disabled field for the button, not for the next
        // enabled widget ("O Programu").
        EXPECT_EQ(dialog->focusWidget(), startStop);
        ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
        QListView* list = Child<QListView>(dialog.get(), "listView");
        for (QWidget* target : {static_cast<QWidget*>(list), static_cast<QWidget*>(startStop),
                                static_cast<QWidget*>(dialog.get())}) {
            SCOPED_TRACE(target->objectName().toStdString());
            target->setFocus();
            for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
                QTest::keyClick(target, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            QCoreApplication::processEvents();
            ExpectRunning();
        }
        EXPECT_FALSE(Texts(ScreenLog(dialog.get())).contains(QStringLiteral("Status: ukončování")));
        StopCall();
    }
    // From a device field, from the button: nothing happens at all.
    for (QWidget* target : {static_cast<QWidget*>(devPlay), static_cast<QWidget*>(startStop)}) {
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        QCoreApplication::processEvents();
        ExpectIdle();
    }
}

// The engine restarts a starved call by itself: the log shows the end entry
// of the stopped status in the middle of the call, no new start entry, and
// the dialog stays in its running state throughout.
TEST_F(CallTest, AutomaticRestartKeepsTheDialogRunning)
{
    const QString started = QStringLiteral("Začátek logu ") + Today();
    const QString ended = QStringLiteral("Konec logu ") + Today();
    startStop->click();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    // Supervision begins once the playout queue was filled: by the first
    // counter update with something received the call has played a while.
    ASSERT_TRUE(WaitFor([&] { return received->text() != QStringLiteral("Přijato [KB]: 0"); }));

    // Silence the call: nothing captured, nothing sent, the playout starves.
    testsupport::WriteFile(StallFile(), "");
    const QString lost = QStringLiteral("--Connection is probably lost...restarting");
    ASSERT_TRUE(WaitFor([&] { return Texts(ScreenLog(dialog.get())).contains(lost); }, 20))
        << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
    ExpectRunning();
    // The restart's Stop waits for the stalled capture thread; let it go on.
    std::remove(StallFile().c_str());
    ASSERT_TRUE(WaitFor([&] {
        const QStringList log = Texts(ScreenLog(dialog.get()));
        return log.contains(ended) && log.lastIndexOf(QStringLiteral("Status: spojeno")) > log.indexOf(ended);
    }, 20)) << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
    ExpectRunning();

    const QStringList log = Texts(ScreenLog(dialog.get()));
    EXPECT_EQ(log.count(started), 1);
    EXPECT_EQ(log.count(ended), 1);
    const int end = int(log.indexOf(ended));
    EXPECT_EQ(log.at(end - 1), QStringLiteral("Status: zastaveno"));
    const QStringList after = log.mid(end);
    EXPECT_LT(after.indexOf(QStringLiteral("Status: inicializace")), after.indexOf(QStringLiteral("Status: spuštěno")));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("TARVO VoIP GUI :: spojeno"));

    StopCall();
}

// Closing the window during a call (title bar, Alt+F4, Ctrl+Q) stops the
// call first: the window stays until the call has ended, the end is in the
// log file, then it closes. Destroying the dialog directly (as main does
// when the event loop ends) stops the call and logs its end as well.
TEST_F(CallTest, ClosingDuringACallStopsItAndLogsTheEnd)
{
    const QString ended = QStringLiteral("Konec logu ") + Today();
    for (const char* how : {"close", "Ctrl+Q", "destroy"}) {
        SCOPED_TRACE(how);
        if (!dialog) {
            dialog = std::make_unique<MainDialog>();
            dialog->show();
            startStop = Child<QPushButton>(dialog.get(), "btnStartStop");
            info = Child<QPushButton>(dialog.get(), "btnInfo");
            status = Child<QLabel>(dialog.get(), "lblStatus");
            ip = Child<QLineEdit>(dialog.get(), "leIpAddr");
            port = Child<QLineEdit>(dialog.get(), "lePort");
            devPlay = Child<QLineEdit>(dialog.get(), "leDevPlay");
            devCap = Child<QLineEdit>(dialog.get(), "leDevCap");
            ip->setText(QStringLiteral("127.0.0.1"));
            port->setText(QString::number(callPort));
        }
        QFile::remove(kLogFile);
        StartCall();
        ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
        int held = -1;
        EXPECT_EQ(BindUdp(callPort, &held), 0);   // the call holds its port
        if (held >= 0)
            close(held);

        QElapsedTimer t;
        t.start();
        if (std::string(how) == "destroy") {
            dialog.reset();
        } else {
            if (std::string(how) == "close") {
                dialog->close();
            } else {
                dialog->activateWindow();
                QTest::keyClick(dialog.get(), Qt::Key_Q, Qt::ControlModifier);
            }
            EXPECT_EQ(dialog->State(), MainDialog::CallState::STOPPING);
            EXPECT_TRUE(dialog->isVisible()) << "gone before the call ended";
            EXPECT_EQ(status->text(), QStringLiteral("Status: ukončování"));
            ASSERT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
            EXPECT_EQ(dialog->State(), MainDialog::CallState::IDLE);
            dialog.reset();
        }
        std::cout << "[ figure ] " << how << " during a call took " << t.elapsed() << " ms\n";
        QCoreApplication::processEvents();

        held = -1;
        EXPECT_EQ(BindUdp(callPort, &held), callPort);
        if (held >= 0)
            close(held);
        const QStringList file = Texts(FileLines(kLogFile));
        ASSERT_GE(file.size(), 3);
        EXPECT_EQ(file.mid(file.size() - 3), (QStringList{"Stop ok", "Status: zastaveno", ended}))
            << file.join(QLatin1Char('|')).toStdString();
    }
}

// A counter of the GUI thread's event loop: while it ticks, the window
// repaints and takes input.
struct LoopTicks {
    QTimer timer;
    int ticks = 0;
    LoopTicks()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start(50);
    }
};

// A sound device whose open hangs (a FIFO nobody reads, as a sound server
// that does not answer): the window goes on while the engine's Start waits,
// shows "inicializace", and Stop or a close cancels the call. Once the
// device answers, the call is stopped and its end logged; no error box.
TEST_F(CallTest, AStartThatHangsCanBeCancelled)
{
    const std::string fifo = *dir / "hang.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testsupport::AlsaConfig cfg(dir->path(), "hang.conf");
    cfg.Device("default", {{"capture", "tone:440:8000"}});
    cfg.Raw("pcm.hang { type file slave.pcm \"default\" file \"" + fifo + "\" format \"raw\" }\n");
    cfg.Use();
    const QString ended = QStringLiteral("Konec logu ") + Today();
    for (const char* how : {"Stop", "close"}) {
        SCOPED_TRACE(how);
        QFile::remove(kLogFile);
        if (!dialog->isVisible())
            dialog->show();
        devPlay->setText(QStringLiteral("hang"));
        bool boxShown = false;
        QTimer boxWatch;
        QObject::connect(&boxWatch, &QTimer::timeout, [&] { boxShown = boxShown || QApplication::activeModalWidget(); });
        boxWatch.start(20);

        startStop->click();
        EXPECT_EQ(dialog->State(), MainDialog::CallState::STARTING);
        LoopTicks loop;
        QtWaitUntil([] { return false; }, 1000);
        EXPECT_GE(loop.ticks, 5) << "the event loop stood still";
        EXPECT_EQ(dialog->State(), MainDialog::CallState::STARTING);
        EXPECT_EQ(status->text(), QStringLiteral("Status: inicializace"));
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("TARVO VoIP GUI :: inicializace"));
        EXPECT_TRUE(startStop->isEnabled());
        EXPECT_EQ(ShownText(startStop->text()), QStringLiteral("Stop"));
        for (QLineEdit* e : {ip, port, devPlay, devCap})
            EXPECT_FALSE(e->isEnabled());

        if (std::string(how) == "Stop")
            startStop->click();
        else
            dialog->close();
        EXPECT_EQ(dialog->State(), MainDialog::CallState::STOPPING);
        EXPECT_EQ(status->text(), QStringLiteral("Status: ukončování"));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(startStop->isEnabled());

        // The device answers: the FIFO gets a reader, drained meanwhile.
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        const bool idle = WaitFor([&] {
            char buf[4096];
            while (read(reader, buf, sizeof buf) > 0) {
            }
            return dialog->State() == MainDialog::CallState::IDLE;
        });
        close(reader);
        ASSERT_TRUE(idle) << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
        QCoreApplication::processEvents();
        EXPECT_FALSE(boxShown);
        EXPECT_EQ(dialog->isVisible(), std::string(how) == "Stop");
        const QStringList file = Texts(FileLines(kLogFile));
        ASSERT_GE(file.size(), 3);
        EXPECT_EQ(file.mid(file.size() - 3), (QStringList{"Stop ok", "Status: zastaveno", ended}))
            << file.join(QLatin1Char('|')).toStdString();
        EXPECT_FALSE(file.contains(QStringLiteral("Status: spojeno")));
        int held = -1;
        EXPECT_EQ(BindUdp(callPort, &held), callPort);
        if (held >= 0)
            close(held);
    }
    std::remove(fifo.c_str());
    testsupport::UseAlsaConfigFile(*dir / "asound.conf");
}

// A Stop while the capture device stands still: the engine's Stop is
// bounded, so the call ends (with its "Stop ok") although the device never
// delivers again; a close during the stop keeps the window until the call
// has ended, then closes it.
TEST_F(CallTest, AStopWithAStandingCaptureEndsAndAClosingWindowWaitsForIt)
{
    StartCall();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    testsupport::WriteFile(StallFile(), "");
    QtWaitUntil([] { return false; }, 200);   // the capture thread waits now
    startStop->click();
    EXPECT_EQ(dialog->State(), MainDialog::CallState::STOPPING);
    EXPECT_FALSE(startStop->isEnabled());
    dialog->close();
    EXPECT_TRUE(dialog->isVisible()) << "closed before the call ended";
    ASSERT_TRUE(WaitFor([&] { return !dialog->isVisible(); }, 5)) << "the stop did not end";
    EXPECT_EQ(dialog->State(), MainDialog::CallState::IDLE);
    std::remove(StallFile().c_str());
    const QStringList file = Texts(FileLines(kLogFile));
    ASSERT_FALSE(file.isEmpty());
    EXPECT_EQ(file.last(), QStringLiteral("Konec logu ") + Today());
    EXPECT_TRUE(file.contains(QStringLiteral("Stop ok")));
}

// A lost link whose restart fails (the sound device is gone for a while)
// shows that the call is being brought back; once the device is there
// again the engine's next attempt re-establishes the call and the hint goes.
TEST_F(CallTest, ARestartThatFailsShowsTheRetryUntilTheCallIsBack)
{
    const std::string stall = *dir / "retry.stall";
    std::remove(stall.c_str());
    // The suite's configuration comes back however the test ends: the next
    // test's devices are in it.
    struct Restore {
        std::string stall;
        ~Restore()
        {
            std::remove(stall.c_str());
            testsupport::UseAlsaConfigFile(*dir / "asound.conf");
        }
    } restore{stall};
    testsupport::AlsaConfig with(dir->path(), "retry.conf");
    with.Device("default", {{"capture", "tone:440:8000"}, {"stall_file", stall}, {"faults", "capture"}});
    with.Use();
    StartCall();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    QtWaitUntil([] { return false; }, 1000);  // playing, not only heard: a call still filling is not restarted

    // The device goes away, and the microphone stands still: the link is lost
    // and every restart fails to open the device.
    // Each new content takes the file's place by a rename: alsa-lib reloads
    // a configuration whose inode or time stamp changed, and two writes of
    // one file within a second keep both.
    auto replaceConfig = [&](const testsupport::AlsaConfig& c) {
        ASSERT_EQ(std::rename(c.Write().c_str(), (*dir / "retry.conf").c_str()), 0);
    };
    testsupport::AlsaConfig without(dir->path(), "retry.next");
    without.Device("other", {{"capture", "tone:440:8000"}});
    replaceConfig(without);
    testsupport::WriteFile(stall, "");
    ASSERT_TRUE(WaitFor([&] { return status->text() == QString::fromUtf8("Obnova spojení"); }, 30))
        << status->text().toStdString() << " | " << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(status->toolTip().startsWith(QStringLiteral("Spojení se ztratilo"))) << status->toolTip().toStdString();
    EXPECT_EQ(Texts(ScreenLog(dialog.get())).count(status->toolTip()), 1);

    // The device is back: the call comes back by itself, the hint goes.
    std::remove(stall.c_str());
    testsupport::AlsaConfig back(dir->path(), "retry.next");
    back.Device("default", {{"capture", "tone:440:8000"}, {"stall_file", stall}, {"faults", "capture"}});
    replaceConfig(back);
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }, 30))
        << status->text().toStdString() << " | " << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(status->toolTip().isEmpty());
    StopCall();
}

// A call that fails while it runs says so in the status line: a peer that
// never answers, a playback or capture device that keeps failing (named).
// The whole hint is the label's tool tip and one entry of the log.
TEST_F(CallTest, AFailingCallShowsAHint)
{
    const struct {
        const char* address;
        const char* playback;
        const char* capture;
        const char* label;
        const char* hint;   // the tool tip begins so
    } cases[] = {
        // Sent to 127.0.0.2, the datagrams come back from 127.0.0.1: not the peer.
        {"127.0.0.2", "default", "default", "Bez odezvy", "Protistrana 127.0.0.2 neodpovídá: "},
        {"127.0.0.1", "badplay", "default", "Chyba přehrávání", "Zařízení pro přehrávání „badplay“ stále selhává (snd_pcm_writei(): "},
        {"127.0.0.1", "default", "busycap", "Chyba záznamu", "Zařízení pro záznam „busycap“ stále selhává (snd_pcm_readi(): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ip->setText(QString::fromLatin1(c.address));
        devPlay->setText(QString::fromLatin1(c.playback));
        devCap->setText(QString::fromLatin1(c.capture));
        StartCall();
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(WaitFor([&] { return status->text() == QString::fromUtf8(c.label); }, 15))
            << status->text().toStdString() << " | " << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
        std::cout << "[ figure ] " << c.label << " shown after " << t.elapsed() << " ms\n";
        EXPECT_TRUE(status->toolTip().startsWith(QString::fromUtf8(c.hint))) << status->toolTip().toStdString();
        const QStringList log = Texts(ScreenLog(dialog.get()));
        EXPECT_EQ(log.count(status->toolTip()), 1) << log.join(QLatin1Char('|')).toStdString();
        // A peer that is heard, or a device that works, shows no hint.
        if (std::string(c.playback) == "badplay") {
            EXPECT_FALSE(log.join(QLatin1Char('|')).contains(QStringLiteral("neodpovídá")));
        }
        StopCall();
        EXPECT_EQ(status->text(), QStringLiteral("Status: zastaveno"));
        EXPECT_TRUE(status->toolTip().isEmpty());
    }
    // A working call shows none within the same time.
    ip->setText(QStringLiteral("127.0.0.1"));
    devPlay->setText(QStringLiteral("default"));
    devCap->setText(QStringLiteral("default"));
    StartCall();
    QtWaitUntil([] { return false; }, PEER_SILENT_MS + 1500);
    EXPECT_EQ(status->text(), QStringLiteral("Status: spojeno"));
    EXPECT_TRUE(status->toolTip().isEmpty());
    StopCall();
}

// Alt+S starts a call and stops it again.
TEST_F(CallTest, AltSStartsAndStops)
{
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    QTest::keyClick(dialog.get(), Qt::Key_S, Qt::AltModifier);
    ASSERT_TRUE(WaitState(MainDialog::CallState::RUNNING));
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    QTest::keyClick(dialog.get(), Qt::Key_S, Qt::AltModifier);
    ASSERT_TRUE(WaitState(MainDialog::CallState::IDLE));
    ExpectIdle();
}

// A stray Esc leaves a running call and its window alone, wherever the focus
// is; without a call Esc closes the dialog as in any dialog.
TEST_F(CallTest, EscDuringACallIsIgnored)
{
    StartCall();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    QListView* list = Child<QListView>(dialog.get(), "listView");
    for (QWidget* target : {static_cast<QWidget*>(dialog.get()), static_cast<QWidget*>(startStop),
                            static_cast<QWidget*>(list)}) {
        SCOPED_TRACE(target->objectName().toStdString());
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog->isVisible());
        ExpectRunning();
    }
    // Still talking: the counters move on and nothing was stopped.
    const QString counted = received->text();
    EXPECT_TRUE(WaitFor([&] { return received->text() != counted; }));
    EXPECT_EQ(status->text(), QStringLiteral("Status: spojeno"));
    EXPECT_FALSE(Texts(ScreenLog(dialog.get())).contains(QStringLiteral("Status: ukončování")));

    StopCall();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), int(QDialog::Rejected));
}

// The dialog's own counter thread carries a name in /proc, beside the
// engine's, for the time of a call.
TEST_F(CallTest, TheCounterThreadIsNamedForTheCall)
{
    const auto counted = [] {
        const std::vector<std::string> names = testsupport::ThreadNames(getpid());
        return std::count(names.begin(), names.end(), "gui-counters");
    };
    EXPECT_EQ(counted(), 0);
    StartCall();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    EXPECT_EQ(counted(), 1) << ::testing::PrintToString(testsupport::ThreadNames(getpid()));
    StopCall();
    EXPECT_EQ(counted(), 0);
}

} // namespace

static bool hasLineStartingWith(const QStringList& log, const QString& start)
{
    for (const QString& line : log)
        if (line.startsWith(start))
            return true;
    return false;
}

TEST_F(CallTest, ACallRunsInTheProfileTheProgramWasGiven)
{
    dialog->SetProfile(PROFILE_LOW);
    const QStringList log = LogOfOneCall();
    EXPECT_TRUE(hasLineStartingWith(log, QStringLiteral("profile low: playback 80-frame periods, 240-frame buffer")))
        << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(hasLineStartingWith(log, QStringLiteral("echo control"))) << "echo control without the option";
}

TEST_F(CallTest, ACallRunsWithTheEchoControlTheProgramWasGiven)
{
    dialog->SetEchoCancel(true);
    const QStringList log = LogOfOneCall();
    EXPECT_TRUE(hasLineStartingWith(log, QStringLiteral("echo control on: speexdsp echo canceller")))
        << log.join(QLatin1Char('\n')).toStdString();
    // The end of the call names what it did (the line reaches the view once
    // the event loop has run).
    EXPECT_TRUE(WaitFor([&] {
        return hasLineStartingWith(Texts(ScreenLog(dialog.get())), QStringLiteral("echo control: "));
    })) << Texts(ScreenLog(dialog.get())).join(QLatin1Char('\n')).toStdString();
}
