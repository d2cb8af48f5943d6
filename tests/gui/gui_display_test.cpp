// The dialog as the engine's observer: notifications from other threads end
// up in the status label, the window title, the on-screen log and the log
// file; and the transfer counter texts.
#include <QDate>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QTime>
#include <thread>

#include "gui_test_util.h"
#include "maindialog.h"

namespace {

QString Today()
{
    return QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy"));
}

// "hh:mm:ss.zzz: text" split into its stamp and its text.
QTime StampOf(const QString& entry)
{
    return QTime::fromString(entry.left(12), QStringLiteral("hh:mm:ss.zzz"));
}

class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile::remove(kLogFile);
        QDir().rmdir(kLogFile);
    }
    // Notifications are made from another thread, as engine threads do.
    void FromEngineThread(const std::function<void()>& notify)
    {
        std::thread t(notify);
        t.join();
    }
    MainDialog dialog;
};

struct StatusCase {
    int status;
    const char* screen;
    const char* file;
    const char* title;
};

TEST_F(ObserverTest, EachStatusShowsItsTextsAndRecordsItsPlainVariant)
{
    const StatusCase cases[] = {
        {STATUS_INIT, "Status: inicializace", "Status: inicializace", "TARVO VoIP GUI :: inicializace"},
        {STATUS_READY, "Status: spuštěno", "Status: spusteno", "TARVO VoIP GUI :: spuštěno"},
        {STATUS_ESTABLISHED, "Status: spojeno", "Status: spojeno", "TARVO VoIP GUI :: spojeno"},
        {STATUS_CLOSING, "Status: ukončování", "Status: ukoncovani", "TARVO VoIP GUI :: ukončování"},
        {99, "", "", ""},
        {STATUS_STOPPED, "Status: zastaveno", "Status: zastaveno", "TARVO VoIP GUI :: zastaveno"},
    };
    QLabel* label = Child<QLabel>(&dialog, "lblStatus");
    ASSERT_NE(label, nullptr);
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.status);
        const int before = int(ScreenLog(&dialog).size());
        FromEngineThread([&] { dialog.StatusChanged(static_cast<CCommunicatorStatus>(c.status)); });
        ASSERT_TRUE(WaitFor([&] { return ScreenLog(&dialog).size() > before; }));

        const QString screen = QString::fromUtf8(c.screen);
        EXPECT_EQ(label->text(), screen);
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(c.title));
        const QStringList log = ScreenLog(&dialog);
        const QStringList file = FileLines(kLogFile);
        ASSERT_FALSE(file.isEmpty());
        if (c.status == STATUS_STOPPED) {
            // The stopped state closes the log.
            ASSERT_GE(log.size(), 2);
            EXPECT_EQ(log.last(), QStringLiteral("Konec logu ") + Today());
            EXPECT_EQ(file.last(), QStringLiteral("Konec logu ") + Today());
            EXPECT_TRUE(log.at(log.size() - 2).endsWith(QStringLiteral(": ") + screen));
            EXPECT_TRUE(file.at(file.size() - 2).endsWith(QStringLiteral(": ") + QString::fromLatin1(c.file)));
        } else {
            EXPECT_TRUE(StampOf(log.last()).isValid()) << log.last().toStdString();
            EXPECT_EQ(log.last().mid(12), QStringLiteral(": ") + screen);
            EXPECT_EQ(file.last().mid(12), QStringLiteral(": ") + QString::fromLatin1(c.file));
            EXPECT_EQ(file.last().left(12), log.last().left(12));
        }
    }
}

TEST_F(ObserverTest, StoppedTwiceWritesTwoEndEntries)
{
    FromEngineThread([&] {
        dialog.StatusChanged(STATUS_STOPPED);
        dialog.StatusChanged(STATUS_STOPPED);
    });
    ASSERT_TRUE(WaitFor([&] { return ScreenLog(&dialog).size() == 4; }));
    const QString end = QStringLiteral("Konec logu ") + Today();
    EXPECT_EQ(ScreenLog(&dialog).count(end), 2);
    EXPECT_EQ(FileLines(kLogFile).count(end), 2);
}

TEST_F(ObserverTest, OnlyOrdinaryLinesAreShownAndRecorded)
{
    FromEngineThread([&] {
        dialog.LogLine("per-block statistics", 0);
        dialog.LogLine("other level", 2);
        dialog.LogLine("Capture start", 1);
    });
    ASSERT_TRUE(WaitFor([&] { return !ScreenLog(&dialog).isEmpty(); }));
    QCoreApplication::processEvents();

    const QStringList log = ScreenLog(&dialog);
    const QStringList file = FileLines(kLogFile);
    ASSERT_EQ(log.size(), 1);
    ASSERT_EQ(file.size(), 1);
    EXPECT_TRUE(StampOf(log[0]).isValid());
    EXPECT_EQ(log[0].mid(12), QStringLiteral(": Capture start"));
    EXPECT_EQ(file[0], log[0]);   // the same time stamp in both
}

TEST_F(ObserverTest, ScreenKeepsTheNewestFiftyWhileTheFileKeepsAll)
{
    FromEngineThread([&] {
        for (int i = 1; i <= 60; ++i)
            dialog.LogLine(("line " + std::to_string(i)).c_str(), 1);
    });
    ASSERT_TRUE(WaitFor([&] { return FileLines(kLogFile).size() == 60; }));

    const QStringList log = ScreenLog(&dialog);
    ASSERT_EQ(log.size(), 50);
    EXPECT_TRUE(log.first().endsWith(QStringLiteral(": line 11")));
    EXPECT_TRUE(log.last().endsWith(QStringLiteral(": line 60")));
    const QStringList file = FileLines(kLogFile);
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(file[i].endsWith(QStringLiteral(": line %1").arg(i + 1))) << file[i].toStdString();

    // A status entry is trimmed in the same way.
    FromEngineThread([&] { dialog.StatusChanged(STATUS_READY); });
    ASSERT_TRUE(WaitFor([&] { return ScreenLog(&dialog).last().endsWith(QStringLiteral("spuštěno")); }));
    EXPECT_EQ(ScreenLog(&dialog).size(), 50);
    EXPECT_TRUE(ScreenLog(&dialog).first().endsWith(QStringLiteral(": line 12")));
}

// An engine line that ends in its own line end is one entry, on screen and
// in the file: no empty row after it.
TEST_F(ObserverTest, AnEngineLineKeepsNoTrailingLineEnd)
{
    FromEngineThread([&] {
        dialog.LogLine("--5: snd_pcm_writei(): Input/output error\n", 1);
        dialog.LogLine("next\r\n", 1);
    });
    ASSERT_TRUE(WaitFor([&] { return FileLines(kLogFile).size() >= 2; }));
    QCoreApplication::processEvents();
    const QStringList log = ScreenLog(&dialog);
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[0].endsWith(QStringLiteral(": --5: snd_pcm_writei(): Input/output error")));
    EXPECT_TRUE(log[1].endsWith(QStringLiteral(": next")));
    EXPECT_EQ(FileLines(kLogFile), log);
}

// The view follows new entries while it shows the newest one; a user who
// scrolled up to read stays where he is, and is followed again once back
// at the bottom.
TEST_F(ObserverTest, TheLogFollowsOnlyFromTheBottom)
{
    dialog.show();
    QListView* view = Child<QListView>(&dialog, "listView");
    QScrollBar* bar = view->verticalScrollBar();
    const auto add = [&](int from, int to) {
        FromEngineThread([&] {
            for (int i = from; i <= to; ++i)
                dialog.LogLine(("line " + std::to_string(i)).c_str(), 1);
        });
        ASSERT_TRUE(WaitFor([&] {
            const QStringList log = ScreenLog(&dialog);
            return !log.isEmpty() && log.last().endsWith(QStringLiteral(": line %1").arg(to));
        }));
        QCoreApplication::processEvents();
    };
    add(1, 40);
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(3);
    for (int round = 0; round < 3; ++round) {
        add(41 + round * 10, 50 + round * 10);   // past 50: the oldest go as well
        EXPECT_LE(bar->value(), 3) << "thrown back to the bottom";
    }

    bar->setValue(bar->maximum());
    add(71, 75);
    EXPECT_EQ(bar->value(), bar->maximum());
    const QModelIndex last = view->model()->index(view->model()->rowCount() - 1, 0);
    EXPECT_TRUE(view->viewport()->rect().intersects(view->visualRect(last)));
}

// Every notification carries the moment it was made, wherever and however
// late the GUI thread handles it, so the log is in time order: the engine's
// "Start ok" line comes before its READY status and is stamped so.
TEST_F(ObserverTest, EntriesAreStampedWhenReportedAndInTimeOrder)
{
    const QTime t0 = QTime::currentTime();
    FromEngineThread([&] {
        dialog.LogLine("Start ok", 1);
        dialog.StatusChanged(STATUS_READY);
    });
    const QTime t1 = QTime::currentTime();
    // The GUI thread is busy for a while before it handles either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(WaitFor([&] { return ScreenLog(&dialog).size() == 2; }));

    QStringList log = ScreenLog(&dialog);
    ASSERT_TRUE(log[0].endsWith(QStringLiteral(": Start ok")));
    const QTime line = StampOf(log[0]);
    const QTime status = StampOf(log[1]);
    ASSERT_TRUE(status.isValid() && line.isValid());
    if (t1 < t0)
        GTEST_SKIP() << "ran across midnight";
    for (const QTime& stamp : {line, status}) {
        EXPECT_GE(stamp, t0.addMSecs(-1));   // the stamp drops the sub-millisecond part
        EXPECT_LE(stamp, t1);
    }
    EXPECT_LE(line, status);

    // Lines and statuses from several threads at once, handled late: the file
    // (which keeps all) is in time order.
    QFile::remove(kLogFile);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 150; ++i) {
                if ((i + t) % 3 == 0)
                    dialog.StatusChanged(STATUS_ESTABLISHED);
                else
                    dialog.LogLine("x", 1);
                if (i % 10 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(WaitFor([&] { return FileLines(kLogFile).size() == 600; }));
    const QStringList file = FileLines(kLogFile);
    for (int i = 1; i < file.size(); ++i)
        ASSERT_LE(StampOf(file[i - 1]), StampOf(file[i])) << "entry " << i << ": "
            << file[i - 1].toStdString() << " before " << file[i].toStdString();
}

// The first entry that cannot be written to the file adds one entry to the
// screen saying so and where; the screen log goes on as before.
TEST_F(ObserverTest, AnUnwritableLogFileIsReportedOnceWithItsPlace)
{
    ASSERT_TRUE(QDir().mkdir(kLogFile));   // a directory cannot be opened for appending
    FromEngineThread([&] {
        dialog.LogLine("net ok", 1);
        dialog.LogLine("audio ok", 1);
        dialog.StatusChanged(STATUS_READY);
    });
    ASSERT_TRUE(WaitFor([&] { return ScreenLog(&dialog).size() >= 4; }));
    QCoreApplication::processEvents();
    const QStringList log = ScreenLog(&dialog);
    ASSERT_EQ(log.size(), 4) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(log[0].endsWith(QStringLiteral(": net ok")));
    const QString path = QDir::current().absoluteFilePath(kLogFile);
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("Soubor logu ") + path + QStringLiteral(" nelze otevřít")))
        << log[1].toStdString();
    EXPECT_TRUE(log[2].endsWith(QStringLiteral(": audio ok")));
    EXPECT_TRUE(log[3].endsWith(QStringLiteral(": Status: spuštěno")));
    QDir().rmdir(kLogFile);
}

TEST(CounterText, KilobytesWithThreeSignificantDigits)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"},       {512, "0.5"},        {10240, "10"},
        {102400, "100"}, {1022976, "999"},   {1048576, "1.02e+03"},
        {1536, "1.5"},  {1024ULL * 1024 * 1024 * 5, "5.24e+06"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatKilobytes(c.first).toStdString(), c.second) << c.first;
}

TEST(CounterText, LabelsBeforeTheFirstCall)
{
    MainDialog dialog;
    EXPECT_EQ(Child<QLabel>(&dialog, "lblOdeslano")->text(), QStringLiteral("Odes. [KB]: 0"));
    EXPECT_EQ(Child<QLabel>(&dialog, "lblPrijato")->text(), QStringLiteral("Přijato [KB]: 0"));
}

} // namespace
