// Input filters of the address and port fields, driven through the dialog's
// own line edits: typed key by key, set over the whole text, inserted at the
// cursor, or pasted from the clipboard.
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "gui_test_util.h"
#include "maindialog.h"

namespace {

enum class Input { Type, Paste, Insert, Clipboard };

struct FilterCase {
    const char* field;
    const char* start;     // text before the input
    int cursor;            // cursor before the input; -1: at the end
    Input how;
    const char* input;
    const char* expected;
    int expectedCursor;    // -1: not checked
};

std::ostream& operator<<(std::ostream& os, const FilterCase& c)
{
    return os << c.field << " '" << c.start << "' + '" << c.input << "'";
}

const FilterCase kCases[] = {
    // A fourth digit in a row goes.
    {"leIpAddr", "", -1, Input::Type, "1234", "123", 3},
    // Three digits above 255, as the whole text and inside a later group.
    {"leIpAddr", "", -1, Input::Type, "300", "30", 2},
    {"leIpAddr", "", -1, Input::Type, "256", "25", 2},
    {"leIpAddr", "", -1, Input::Type, "192.168.1.256", "192.168.1.25", 12},
    {"leIpAddr", "", -1, Input::Type, "1.999", "1.99", 4},
    // The largest address fills the 15 characters and stays.
    {"leIpAddr", "", -1, Input::Type, "255.255.255.255", "255.255.255.255", 15},
    // Leading zeros, and a three-character text that is no number.
    {"leIpAddr", "", -1, Input::Type, "01.1.1.1", "01.1.1.1", 8},
    {"leIpAddr", "", -1, Input::Type, "1.5", "1.5", 3},
    // Dots: not first, not after a dot, no fourth one at the end...
    {"leIpAddr", "", -1, Input::Type, ".1", "1", 1},
    {"leIpAddr", "", -1, Input::Type, "1..2", "1.2", 3},
    {"leIpAddr", "", -1, Input::Type, "1.2.3.4.", "1.2.3.4", 7},
    // ...but one typed between two digits of a group stays.
    {"leIpAddr", "1.2.3.45", 7, Input::Type, ".", "1.2.3.4.5", 8},
    // Pasted text: every occurrence of an offending character goes.
    {"leIpAddr", "", -1, Input::Paste, "12a3b", "123", -1},
    {"leIpAddr", "", -1, Input::Paste, "1x2x3", "123", -1},
    // The cursor moves left by what was removed.
    {"leIpAddr", "192.168.1.10", 3, Input::Type, "5", "192.168.1.10", 3},
    {"leIpAddr", "192.168.1.10", 4, Input::Insert, "x", "192.168.1.10", 4},
    {"leIpAddr", "192.168.1.10", 4, Input::Insert, "xx", "192.168.1.10", 4},
    // Port: digits only, no range check while typing.
    {"lePort", "", -1, Input::Type, "80x80", "8080", 4},
    {"lePort", "", -1, Input::Type, "ab", "", 0},
    {"lePort", "", -1, Input::Paste, "ab", "", -1},
    {"lePort", "", -1, Input::Paste, "1a2b3c", "123", -1},
    {"lePort", "", -1, Input::Type, "99999", "99999", 5},
    {"lePort", "8080", 2, Input::Insert, "x", "8080", 2},
    // Only 0-9 are digits: Arabic-Indic and full-width digits go like letters.
    {"leIpAddr", "", -1, Input::Clipboard, "١٢٣", "", 0},
    {"leIpAddr", "", -1, Input::Clipboard, "1٢3.４", "13.", 3},
    {"leIpAddr", "", -1, Input::Paste, "１９２.168.1.1", "168.1.1", -1},
    {"lePort", "", -1, Input::Clipboard, "６５", "", 0},
    {"lePort", "", -1, Input::Insert, "1٢3", "13", 2},
    // The length limit applies to the filtered text: what the filter drops
    // takes no room, and what does not fit is cut where it was inserted.
    {"lePort", "", -1, Input::Clipboard, "x1 2-3y", "123", 3},
    {"lePort", "", -1, Input::Paste, "x1 2-3y", "123", -1},
    {"lePort", "", -1, Input::Clipboard, "a1b2c3d4e5f6", "12345", 5},
    {"lePort", "", -1, Input::Type, "123456", "12345", 5},
    {"lePort", "123", -1, Input::Clipboard, "4567", "12345", 5},
    {"lePort", "12345", 2, Input::Type, "9", "12345", 2},
    {"lePort", "12345", 2, Input::Clipboard, "98", "12345", 2},
    {"lePort", "1", 0, Input::Clipboard, "234567", "23451", 4},
    {"leIpAddr", "", -1, Input::Clipboard, " 192.168.100.200 ", "192.168.100.200", 15},
    {"leIpAddr", "", -1, Input::Clipboard, "1abbbbbbbbb.2.3.4", "1.2.3.4", 7},
    {"leIpAddr", "", -1, Input::Type, "255.255.255.2555", "255.255.255.255", 15},
    {"leIpAddr", "", -1, Input::Paste, "1.1.1.1.1.1.1.1.1", "1.1.1.1.1.1.1.1", -1},
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, LeavesTheFilteredTextAndCursor)
{
    const FilterCase& c = GetParam();
    MainDialog dialog;
    dialog.show();
    QLineEdit* edit = Child<QLineEdit>(&dialog, c.field);
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromUtf8(c.start));
    ASSERT_EQ(edit->text(), QString::fromUtf8(c.start));
    edit->setCursorPosition(c.cursor < 0 ? int(edit->text().length()) : c.cursor);
    edit->setFocus();

    const QString input = QString::fromUtf8(c.input);
    switch (c.how) {
    case Input::Type:   // key events carry Latin-1 text only
        QTest::keyClicks(edit, input);
        break;
    case Input::Paste:
        edit->setText(input);
        break;
    case Input::Insert:
        edit->insert(input);
        break;
    case Input::Clipboard:
        QApplication::clipboard()->setText(input);
        edit->paste();
        break;
    }

    EXPECT_EQ(edit->text().toStdString(), c.expected);
    if (c.expectedCursor >= 0) {
        EXPECT_EQ(edit->cursorPosition(), c.expectedCursor);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, FilterTest, ::testing::ValuesIn(kCases));

// The filter runs again on its own result: one correction of a character
// class per pass, all of its occurrences at once. Each changed text is
// reported once more by the field.
TEST(FilterPasses, RepeatUntilTheTextStaysUnchanged)
{
    MainDialog dialog;
    QLineEdit* edit = Child<QLineEdit>(&dialog, "leIpAddr");
    ASSERT_NE(edit, nullptr);
    edit->clear();

    QSignalSpy spy(edit, &QLineEdit::textChanged);
    edit->setText(QStringLiteral("1x2x3"));   // one pass removes both x
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(edit->text(), QStringLiteral("123"));

    spy.clear();
    edit->setText(QStringLiteral("12a3b"));   // a, then b in a second pass
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(edit->text(), QStringLiteral("123"));
}

// However long a pasted text and however many kinds of characters it holds,
// it is filtered and cut in a bounded number of passes.
TEST(FilterPasses, ALongPasteIsFilteredThenCut)
{
    QString junk;
    for (int i = 0; i < 5000; ++i)
        junk += QChar(0x4e00 + i);
    const struct {
        const char* field;
        QString pasted;
        const char* expected;
    } cases[] = {
        {"lePort", junk + QStringLiteral("1") + junk + QStringLiteral("2345678"), "12345"},
        {"leIpAddr", QStringLiteral("10.") + junk + QStringLiteral("0.0.1") + junk + QStringLiteral(".99.99.99"),
         "10.0.0.1.99.99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        MainDialog dialog;
        QLineEdit* edit = Child<QLineEdit>(&dialog, c.field);
        ASSERT_NE(edit, nullptr);
        edit->clear();
        QSignalSpy spy(edit, &QLineEdit::textChanged);
        QApplication::clipboard()->setText(c.pasted);
        edit->paste();
        EXPECT_EQ(edit->text().toStdString(), c.expected);
        EXPECT_LE(spy.count(), 5);
    }
}

// The form's own texts are set before the filters are connected.
TEST(FilterPasses, DefaultsAreUntouched)
{
    MainDialog dialog;
    EXPECT_EQ(Child<QLineEdit>(&dialog, "leIpAddr")->text(), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(Child<QLineEdit>(&dialog, "lePort")->text(), QStringLiteral("10001"));
}

} // namespace

// The dialog opens with the address selected, and Tab back into the field
// selects it again, so what a newcomer types replaces the address.
TEST(AddressField, TypingReplacesTheAddress)
{
    MainDialog dialog;
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QLineEdit* ip = Child<QLineEdit>(&dialog, "leIpAddr");
    QLineEdit* port = Child<QLineEdit>(&dialog, "lePort");
    EXPECT_EQ(dialog.focusWidget(), ip);
    EXPECT_EQ(ip->selectedText(), QStringLiteral("192.168.1.10"));
    QTest::keyClicks(ip, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(ip->text(), QStringLiteral("10.0.0.5"));

    QTest::keyClick(ip, Qt::Key_Tab);
    EXPECT_EQ(dialog.focusWidget(), port);
    QTest::keyClick(port, Qt::Key_Backtab);
    EXPECT_EQ(dialog.focusWidget(), ip);
    QTest::keyClicks(ip, QStringLiteral("198.18.0.7"));
    EXPECT_EQ(ip->text(), QStringLiteral("198.18.0.7"));
}

// "address:port" pasted over the address (Ctrl+V, Shift+Insert, the middle
// button's selection) fills both fields; any other pasted text goes through
// the address filter as before, and so does such a text set by the program.
TEST(AddressField, APastedAddressAndPortFillBothFields)
{
    const struct {
        const char* pasted;
        const char* address;
        const char* port;
    } cases[] = {
        {"198.18.50.2:10001", "198.18.50.2", "10001"},
        {" 10.0.0.5 : 5004\n", "10.0.0.5", "5004"},
        {"1.2.3.4:", "1.2.3.4", "10001"},
        {"10.1.2.3", "10.1.2.3", "10001"},
    };
    enum class How { CtrlV, ShiftInsert, MiddleButton };
    for (How how : {How::CtrlV, How::ShiftInsert, How::MiddleButton}) {
        if (how == How::MiddleButton && !QApplication::clipboard()->supportsSelection())
            continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.pasted) + " / " + std::to_string(int(how)));
            ClearSettings();
            MainDialog dialog;
            dialog.show();
            QLineEdit* ip = Child<QLineEdit>(&dialog, "leIpAddr");
            ip->setFocus();
            ip->selectAll();
            const QString text = QString::fromUtf8(c.pasted);
            if (how == How::MiddleButton) {
                QApplication::clipboard()->setText(text, QClipboard::Selection);
                QTest::mouseClick(ip, Qt::MiddleButton);
            } else {
                QApplication::clipboard()->setText(text);
                if (how == How::CtrlV)
                    QTest::keyClick(ip, Qt::Key_V, Qt::ControlModifier);
                else
                    QTest::keyClick(ip, Qt::Key_Insert, Qt::ShiftModifier);
            }
            EXPECT_EQ(ip->text(), QString::fromUtf8(c.address));
            EXPECT_EQ(Child<QLineEdit>(&dialog, "lePort")->text(), QString::fromUtf8(c.port));
        }
    }
    // Set by the program, the same text is only filtered.
    MainDialog dialog;
    QLineEdit* ip = Child<QLineEdit>(&dialog, "leIpAddr");
    ip->setText(QStringLiteral("198.18.50.2:10001"));
    EXPECT_EQ(ip->text(), QStringLiteral("198.18.50.210"));
    EXPECT_EQ(Child<QLineEdit>(&dialog, "lePort")->text(), QStringLiteral("10001"));
}
