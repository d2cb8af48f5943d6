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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    void TearDown() override { std::remove(StallFile().c_str()); }

    void ExpectIdle()
    {
        for (QLineEdit* e : {ip, port, devPlay, devCap})
            EXPECT_TRUE(e->isEnabled()) << e->objectName().toStdString();
        EXPECT_EQ(startStop->text(), QStringLiteral("Start"));
        EXPECT_FALSE(info->isEnabled());
    }
    void ExpectRunning()
    {
        for (QLineEdit* e : {ip, port, devPlay, devCap})
            EXPECT_FALSE(e->isEnabled()) << e->objectName().toStdString();
        EXPECT_EQ(startStop->text(), QStringLiteral("Stop"));
        EXPECT_TRUE(info->isEnabled());
    }
    // Starts a call with the dialog's settings, waits until it is
    // established and stops it again; the log view's lines by then.
    QStringList LogOfOneCall()
    {
        startStop->click();
        ExpectRunning();
        EXPECT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }))
            << status->text().toStdString();
        startStop->click();
        ExpectIdle();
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
        startStop->click();   // returns after the box was closed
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
};
testsupport::TempDir* CallTest::dir = nullptr;

TEST_F(CallTest, StartTalkStop)
{
    const QString started = QStringLiteral("Začátek logu ") + Today();
    const QString ended = QStringLiteral("Konec logu ") + Today();

    startStop->click();
    ExpectRunning();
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
    startStop->click();
    ExpectRunning();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    log = Texts(ScreenLog(dialog.get()));
    EXPECT_EQ(log.first(), started);
    EXPECT_FALSE(log.contains(ended));
    startStop->click();
    ExpectIdle();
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
    startStop->click();
    ExpectRunning();
    startStop->click();
    ExpectIdle();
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
    startStop->click();
    ExpectRunning();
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
    startStop->click();
    ExpectIdle();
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

// A double-click on Start: the first click starts the call, the second one
// arrives while Start runs and is dropped, not taken as Stop.
TEST_F(CallTest, DoubleClickOnStartStartsOnce)
{
    ASSERT_NE(dialog->windowHandle(), nullptr);
    // As Qt delivers a double-click: the second press comes with a
    // double-click event of its own.
    PostClick(dialog.get(), startStop);
    PostMouse(dialog.get(), startStop, QEvent::MouseButtonPress, Qt::LeftButton);
    PostMouse(dialog.get(), startStop, QEvent::MouseButtonDblClick, Qt::LeftButton);
    PostMouse(dialog.get(), startStop, QEvent::MouseButtonRelease, Qt::NoButton);
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }))
        << Texts(ScreenLog(dialog.get())).join(QLatin1Char('|')).toStdString();
    WaitFor([] { return false; }, 1);
    ExpectRunning();
    EXPECT_FALSE(Texts(ScreenLog(dialog.get())).contains(QStringLiteral("Status: ukončování")));
    startStop->click();
    ExpectIdle();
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
    ASSERT_TRUE(WaitFor([&] { return startStop->text() == QStringLiteral("Start"); }));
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
        startStop->click();
        ExpectIdle();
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

    startStop->click();
    ExpectIdle();
}

// Destroying the dialog during a call (what closing the window leads to)
// ends the call: the port is released; the statuses still queued are dropped
// with the dialog, so the file gets no end entry.
TEST_F(CallTest, ClosingDuringACallStopsIt)
{
    startStop->click();
    ExpectRunning();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    int held = -1;
    EXPECT_EQ(BindUdp(callPort, &held), 0);   // the call holds its port
    if (held >= 0)
        close(held);

    dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    QElapsedTimer t;
    t.start();
    dialog.reset();
    std::cout << "[ figure ] destroying a running dialog took " << t.elapsed() << " ms\n";
    QCoreApplication::processEvents();

    held = -1;
    EXPECT_EQ(BindUdp(callPort, &held), callPort);
    if (held >= 0)
        close(held);
    const QStringList file = Texts(FileLines(kLogFile));
    EXPECT_FALSE(file.isEmpty());
    EXPECT_FALSE(file.contains(QStringLiteral("Konec logu ") + Today()));
}

// A stray Esc leaves a running call and its window alone, wherever the focus
// is; without a call Esc closes the dialog as in any dialog.
TEST_F(CallTest, EscDuringACallIsIgnored)
{
    startStop->click();
    ExpectRunning();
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

    startStop->click();
    ExpectIdle();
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
    startStop->click();
    ExpectRunning();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }));
    EXPECT_EQ(counted(), 1) << ::testing::PrintToString(testsupport::ThreadNames(getpid()));
    startStop->click();
    ExpectIdle();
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
