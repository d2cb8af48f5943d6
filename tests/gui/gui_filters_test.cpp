// Input filters of the address and port fields, driven through the dialog's
// own line edits: typed key by key, pasted over the whole text, or inserted at
// the cursor as a paste from the clipboard does.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "gui_test_util.h"
#include "maindialog.h"

namespace {

enum class Input { Type, Paste, Insert };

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
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, LeavesTheFilteredTextAndCursor)
{
    const FilterCase& c = GetParam();
    MainDialog dialog;
    dialog.show();
    QLineEdit* edit = Child<QLineEdit>(&dialog, c.field);
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromLatin1(c.start));
    ASSERT_EQ(edit->text(), QString::fromLatin1(c.start));
    edit->setCursorPosition(c.cursor < 0 ? int(edit->text().length()) : c.cursor);
    edit->setFocus();

    switch (c.how) {
    case Input::Type:
        QTest::keyClicks(edit, QString::fromLatin1(c.input));
        break;
    case Input::Paste:
        edit->setText(QString::fromLatin1(c.input));
        break;
    case Input::Insert:
        edit->insert(QString::fromLatin1(c.input));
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

// The form's own texts are set before the filters are connected.
TEST(FilterPasses, DefaultsAreUntouched)
{
    MainDialog dialog;
    EXPECT_EQ(Child<QLineEdit>(&dialog, "leIpAddr")->text(), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(Child<QLineEdit>(&dialog, "lePort")->text(), QStringLiteral("10001"));
}

} // namespace
