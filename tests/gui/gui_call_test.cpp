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
#include <cstdio>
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
        callPort = FreeUdpPort();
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
};

TEST_F(CallTest, RejectedDeviceShowsTheEngineErrorAndStaysIdle)
{
    // The capture device is opened first, so the second case fails with the
    // capture device already open.
    const RejectedCase cases[] = {{"default", "nosuchcard"}, {"nosuchcard", "default"}};
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.capture);
        QFile::remove(kLogFile);
        devPlay->setText(QString::fromLatin1(c.playback));
        devCap->setText(QString::fromLatin1(c.capture));

        const QString text = StartExpectingError();
        EXPECT_TRUE(text.startsWith(QStringLiteral("could not open pcm device ("))) << text.toStdString();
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

// An empty port field or one above 65535 reaches the engine as port 0,
// which it refuses.
TEST_F(CallTest, PortZeroIsRefusedByTheEngine)
{
    for (const char* text : {"", "99999"}) {
        SCOPED_TRACE(text);
        port->setText(QString::fromLatin1(text));
        ASSERT_EQ(port->text(), QString::fromLatin1(text));
        EXPECT_EQ(StartExpectingError(), QStringLiteral("could not start UDP server"));
        ExpectIdle();
        ASSERT_TRUE(WaitFor([&] { return ScreenLog(dialog.get()).last().startsWith("Konec logu"); }));
        EXPECT_TRUE(Texts(ScreenLog(dialog.get())).contains(
            QStringLiteral("Exception: 1001 - could not start UDP server!")));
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

} // namespace

TEST_F(CallTest, ACallRunsInTheProfileTheProgramWasGiven)
{
    dialog->SetProfile(PROFILE_LOW);
    startStop->click();
    ExpectRunning();
    ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("Status: spojeno"); }))
        << status->text().toStdString();
    const QStringList log = Texts(ScreenLog(dialog.get()));
    bool named = false;
    for (const QString& line : log)
        named = named || line.startsWith(QStringLiteral("profile low: playback 80-frame periods, 240-frame buffer"));
    EXPECT_TRUE(named) << log.join(QLatin1Char('\n')).toStdString();
    startStop->click();
    ExpectIdle();
}
