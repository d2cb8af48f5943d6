// GoogleTest entry for the GUI tests: one QApplication for the whole binary.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include "gui_test_util.h"

namespace {
// Longer than any wait a test makes for a window it handles itself.
constexpr int kModalLimitSeconds = 20;

// Every test begins as a first run: no settings kept from an earlier test.
class FirstRun : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        ClearSettings();
        ModalGuard().SetLimitSeconds(kModalLimitSeconds);
    }
};

UnexpectedModalGuard* guard = nullptr;
} // namespace

UnexpectedModalGuard& ModalGuard() { return *guard; }

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The dialog's settings go to a folder of the test's own, never to the
    // user's.
    const QString config = QDir::current().absoluteFilePath(QStringLiteral("config"));
    QDir(config).removeRecursively();
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    QApplication app(argc, argv);
    UnexpectedModalGuard modalGuard(kModalLimitSeconds);
    guard = &modalGuard;
    ::testing::UnitTest::GetInstance()->listeners().Append(new FirstRun);
    return RUN_ALL_TESTS();
}
