// The three forms: the main dialog's widgets, the about box with its painted
// logos, the ALSA information dialog, and the embedded images.
#include <gtest/gtest-spi.h>

#include <QAccessible>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTextEdit>
#include <cmath>
#include <limits>

#include "aboutdialog.h"
#include "alsainfo.h"
#include "dark_palette.h"
#include "formfit.h"
#include "gui_test_util.h"
#include "maindialog.h"

namespace {

// One expected widget of the main form. The geometry is in the coordinates of the named parent,
// not of the dialog: lePort at x 214 inside groupZakladni, itself at x 10, stands at x 224 of the
// dialog.
struct WidgetRow {
    const char* name;
    // Compared with the class name of the widget's own meta object, so a widget promoted to a
    // subclass with Q_OBJECT fails the row even if it looks the same.
    const char* kind;
    const char* parent;
    QRect geometry;
    const char* text;   // title of a group box, text of a label, edit or button
};

// Picks the text by the widget's real type. A widget of another type, such as the list view, gives
// a null QString, which compares equal to the empty text in its row of the table.
QString TextOf(QWidget* w)
{
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* b = qobject_cast<QPushButton*>(w))
        return b->text();
    return QString();
}

// The text as the widget draws it: a mnemonic's "&" is only underlined.
QString ShownTextOf(QWidget* w)
{
    return ShownText(TextOf(w));
}

// A dialog's object name, its size, that it cannot be resized and its title.
void ExpectFixedWindow(const QWidget& w, const char* name, QSize size, const char* title)
{
    EXPECT_EQ(w.objectName(), QString::fromLatin1(name));
    EXPECT_EQ(w.size(), size);
    // Equal minimum and maximum sizes are what stops the user from resizing the window, whatever
    // its current size is.
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8(title));
}

TEST(MainForm, WidgetsTextsAndGeometry)
{
    // The texts are written as they are drawn, without the mnemonic "&" but with their trailing
    // spaces, because ShownTextOf takes out the "&" before the comparison.
    const WidgetRow rows[] = {
        {"groupZakladni", "QGroupBox", "MainDialogClass", {10, 10, 274, 81}, "Základní nastavení"},
        {"lblPort", "QLabel", "groupZakladni", {185, 32, 29, 16}, "Port: "},
        {"lblIPaddr", "QLabel", "groupZakladni", {4, 32, 61, 16}, "IP adresa: "},
        {"leIpAddr", "QLineEdit", "groupZakladni", {64, 30, 121, 21}, "192.168.1.10"},
        {"lePort", "QLineEdit", "groupZakladni", {214, 30, 54, 21}, "10001"},
        {"groupPokrocile", "QGroupBox", "MainDialogClass", {10, 95, 274, 81}, "Pokročilé nastavení"},
        {"lblDevPlay", "QLabel", "groupPokrocile", {6, 22, 152, 16}, "Zařízení pro přehrávání:  "},
        {"lblDevCapt", "QLabel", "groupPokrocile", {6, 46, 152, 16}, "Zařízení pro záznam:  "},
        {"leDevPlay", "QLineEdit", "groupPokrocile", {160, 20, 108, 21}, "default"},
        {"leDevCap", "QLineEdit", "groupPokrocile", {160, 45, 108, 21}, "default"},
        {"btnStartStop", "QPushButton", "MainDialogClass", {320, 16, 85, 25}, "Start"},
        {"btnInfo", "QPushButton", "MainDialogClass", {320, 44, 85, 25}, "ALSA Info"},
        {"lblStatus", "QLabel", "MainDialogClass", {288, 112, 121, 21}, "Status: zastaveno"},
        {"lblOdeslano", "QLabel", "MainDialogClass", {288, 138, 136, 20}, "Odes. [KB]: 0"},
        {"lblPrijato", "QLabel", "MainDialogClass", {288, 154, 136, 20}, "Přijato [KB]: 0"},
        {"btnOprogramu", "QPushButton", "MainDialogClass", {320, 80, 85, 25}, "O Programu"},
        {"listView", "QListView", "MainDialogClass", {10, 183, 404, 146}, ""},
    };
    // The fields hold the form's own texts only while no settings are stored.
    // SettingsAreKeptBetweenRuns shows that a new dialog takes over stored ones, and the leIpAddr
    // and lePort rows would then fail.
    MainDialog dialog;
    EXPECT_EQ(dialog.objectName(), QStringLiteral("MainDialogClass"));
    EXPECT_EQ(dialog.size(), QSize(424, 339));
    EXPECT_EQ(dialog.minimumSize(), QSize(424, 339));
    EXPECT_EQ(dialog.maximumSize(), QSize(424, 339));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("TARVO VoIP GUI :: zastaveno"));
    EXPECT_FALSE(dialog.windowIcon().pixmap(QSize(49, 50), QIcon::Normal, QIcon::Off).isNull());

    for (const WidgetRow& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget* w = Child<QWidget>(&dialog, r.name);
        // Fatal on purpose: the lines below dereference the widget, so a missing one has to end
        // the test here. The trace names the row it happened in.
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), r.kind);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(r.parent));
        EXPECT_EQ(w->geometry(), r.geometry);
        EXPECT_EQ(ShownTextOf(w), QString::fromUtf8(r.text));
    }

    // The address and port lengths are kept by their filters (gui_filters_test).
    EXPECT_EQ(Child<QLineEdit>(&dialog, "leDevPlay")->maxLength(), 128);
    EXPECT_EQ(Child<QLineEdit>(&dialog, "leDevCap")->maxLength(), 128);
    EXPECT_FALSE(Child<QPushButton>(&dialog, "btnInfo")->isEnabled());
    QListView* list = Child<QListView>(&dialog, "listView");
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(list->autoScrollMargin(), 16);
    EXPECT_FALSE(list->showDropIndicator());
    EXPECT_EQ(list->viewMode(), QListView::ListMode);
    EXPECT_FALSE(list->isSelectionRectVisible());
}

TEST(MainForm, TabOrderFollowsTheForm)
{
    MainDialog dialog;
    QStringList order;
    QWidget* w = Child<QWidget>(&dialog, "groupZakladni");
    // The focus chain is a ring of the window's widgets, so the walk has no natural end and the
    // guard stops it after 40 steps. The group box it starts from takes no tab focus and adds
    // nothing, which leaves leIpAddr as the first name.
    for (int guard = 0; guard < 40; ++guard, w = w->nextInFocusChain()) {
        // Names already in the list are skipped, so a second lap round the ring changes nothing.
        // The window check keeps out widgets that belong to another window.
        if ((w->focusPolicy() & Qt::TabFocus) && !order.contains(w->objectName()) &&
            w->parentWidget() && w->window() == &dialog)
            order << w->objectName();
    }
    const QStringList expected = {"leIpAddr", "lePort", "leDevPlay", "leDevCap",
                                  "btnStartStop", "btnInfo", "btnOprogramu", "listView"};
    // Just the first eight names are compared, so tab stops after the list view do not matter.
    // With fewer than eight found, mid() returns the shorter list and the comparison fails.
    EXPECT_EQ(order.mid(0, expected.size()), expected);
}

// The label draws the whole text (measured with the label's own font, the
// default DejaVu Sans) inside its parent, clear of the widgets beside it.
void ExpectShownWhole(QLabel* label, const QStringList& texts)
{
    // A fatal failure in a helper leaves the helper, not the test that called it: the caller goes
    // on with its next label.
    ASSERT_NE(label, nullptr);
    SCOPED_TRACE(label->objectName().toStdString());
    // The pixel widths below mean something only for this font. If it is not installed, Qt
    // silently takes another one, and this line then explains the width failures that may follow.
    EXPECT_EQ(QFontInfo(label->font()).family(), QStringLiteral("DejaVu Sans"))
        << "the texts are measured with the default font of fonts-dejavu-core";
    const QFontMetrics metrics(label->font());
    QString widest;
    for (const QString& text : texts) {
        if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest))
            widest = text;
    }
    // Trailing spaces count towards the width here, unlike in FontFit::ExpectWhole, so the two
    // spaces after "Zařízení pro přehrávání:" have to fit into the label as well.
    EXPECT_LE(metrics.horizontalAdvance(widest), label->contentsRect().width()) << widest.toStdString();
    QWidget* parent = label->parentWidget();
    EXPECT_TRUE(parent->rect().contains(label->geometry()));
    for (QWidget* other : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Labels are left out, this one included, because their rectangles may overlap:
        // lblOdeslano starts at y 138 and is 20 high, so it reaches past y 154, where lblPrijato
        // starts.
        if (!qobject_cast<QLabel*>(other)) {
            EXPECT_FALSE(other->geometry().intersects(label->geometry()))
                << other->objectName().toStdString();
        }
    }
}

TEST(MainForm, DeviceLabelsShowTheirWholeText)
{
    MainDialog dialog;
    for (const char* name : {"lblDevPlay", "lblDevCapt"}) {
        QLabel* label = Child<QLabel>(&dialog, name);
        ASSERT_NE(label, nullptr);
        ExpectShownWhole(label, {ShownText(label->text())});
    }
}

// Every counter text up to the largest count of the 64-bit byte totals: the
// plain amounts below 1000 KB and each leading digit of every exponent up to
// the largest one, 2^64 - 1 bytes (1.8e+16 KB).
TEST(MainForm, CounterLabelsShowTheLargestAmounts)
{
    const uint64_t largest = std::numeric_limits<uint64_t>::max();
    // 1 byte is the smallest amount that is not zero, 0.000977 KB, and 1022976 is 999 * 1024, the
    // top of the plain amounts. The loops below add the amounts with an exponent.
    std::vector<uint64_t> counts = {0, 1, 33, 1023, 1022976, largest};
    for (int exponent = 3; exponent <= 16; ++exponent)
        for (int digit = 1; digit <= 9; ++digit) {
            // The factor 1.11 repeats the leading digit in all three places, 1.11, 2.22 up to
            // 9.99, so that each digit from 1 to 9 is measured at its full effect on the width.
            const double kilobytes = digit * 1.11 * std::pow(10.0, exponent);
            // Converting a double too large for uint64_t is undefined, so such amounts are dropped
            // first. double(largest) rounds up to 2^64, hence the strict comparison. At exponent
            // 16, 1.11e+16 KB is about 1.14e+19 bytes and stays, while 2.22e+16 KB is about
            // 2.27e+19 and goes.
            if (kilobytes * 1024 < double(largest))
                counts.push_back(uint64_t(kilobytes * 1024));
        }
    QStringList amounts;
    for (uint64_t count : counts)
        amounts << FormatKilobytes(count);
    // Proves that the list reaches both ends of the range. Without these checks a change in
    // FormatKilobytes or in the loops could leave the labels measured with short texts alone.
    EXPECT_TRUE(amounts.contains(QStringLiteral("9.99e+15")));
    EXPECT_TRUE(amounts.contains(QStringLiteral("1.8e+16")));
    EXPECT_TRUE(amounts.contains(QStringLiteral("0.000977")));

    MainDialog dialog;
    const std::pair<const char*, QString> labels[] = {
        {"lblOdeslano", QStringLiteral("Odes. [KB]: ")},
        {"lblPrijato", QStringLiteral("Přijato [KB]: ")},
    };
    for (const auto& l : labels) {
        QStringList texts;
        for (const QString& amount : amounts)
            texts << l.second + amount;
        ExpectShownWhole(Child<QLabel>(&dialog, l.first), texts);
    }
}

// The main dialog and the about box at the default font and at larger
// desktop fonts: every text shown whole where it stands, nothing over
// anything else, the window of fixed size. At the default font the form's
// places are kept (WidgetsTextsAndGeometry).
struct FontCase {
    const char* family;   // null: the default font
    // Passed to setFont only together with a family. In the style sheet cases it repeats the size
    // written in the sheet, which the main dialog test expects on a label; for the plain default
    // font it is not used.
    int points;
    const char* styleSheet = nullptr;   // the application's (-stylesheet)
};

// googletest finds this operator through FontCase's namespace and prints the parameter with it
// when a case fails. The null checks matter, since streaming a null char pointer is undefined.
std::ostream& operator<<(std::ostream& os, const FontCase& c)
{
    if (c.styleSheet)
        return os << "style sheet " << c.styleSheet;
    return os << (c.family ? c.family : "default") << " " << c.points << " pt";
}

// The font and the style sheet belong to the whole application, so SetUp changes them before the
// test body builds its dialog and TearDown takes them back for the tests that follow. The helpers
// are static and measure with each widget's own font, since a style sheet can change labels and
// leave the rest alone.
class FontFit : public ::testing::TestWithParam<FontCase> {
protected:
    void SetUp() override
    {
        saved = QApplication::font();
        if (GetParam().family)
            QApplication::setFont(QFont(QString::fromLatin1(GetParam().family), GetParam().points));
        if (GetParam().styleSheet)
            qApp->setStyleSheet(QString::fromLatin1(GetParam().styleSheet));
    }
    void TearDown() override
    {
        // TearDown also runs after a fatal failure in the test body, so a failed case does not
        // pass its font on. The style sheet is cleared rather than restored, so none may be set
        // for the whole test program.
        qApp->setStyleSheet(QString());
        QApplication::setFont(saved);
    }

    // Where a label's text is drawn, in its parent's coordinates: labels are
    // transparent, so only their texts must stay clear of other widgets.
    static QRect Drawn(QWidget* w)
    {
        // Anything but a label fills its rectangle. A label counts by its text alone: lblIPaddr
        // starts at x 4 and is 61 wide, so its rectangle shares the column at x 64 with leIpAddr,
        // though the text may well end before it.
        QLabel* l = qobject_cast<QLabel*>(w);
        if (!l)
            return w->geometry();
        const QFontMetrics m(l->font());
        const QRect room = l->contentsRect();
        QSize size;
        if (l->wordWrap()) {
            // The height of 100000 sets no real limit: the text wraps at the label's width and the
            // result is as tall as the lines need, even if that is more than the label has. The
            // overlap then shows up in ExpectInsideAndApart.
            size = m.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, l->text()).size();
        } else {
            QString shown = ShownText(l->text());
            while (shown.endsWith(QLatin1Char(' ')))   // trailing spaces are not seen
                shown.chop(1);
            size = QSize(m.horizontalAdvance(shown), m.height());
        }
        // Places the text in the label the way its alignment does, then moves it from the label's
        // coordinates into the parent's, where it can be compared with the geometry of its
        // neighbours.
        return QStyle::alignedRect(Qt::LeftToRight, l->alignment(), size, room).translated(l->pos());
    }
    // The label is wide enough for each text and one line high.
    static void ExpectWhole(QLabel* label, const QStringList& texts)
    {
        ASSERT_NE(label, nullptr);
        SCOPED_TRACE(label->objectName().toStdString());
        const QFontMetrics m(label->font());
        for (const QString& t : texts) {
            QString shown = ShownText(t);
            while (shown.endsWith(QLatin1Char(' ')))
                shown.chop(1);
            EXPECT_LE(m.horizontalAdvance(shown), label->contentsRect().width()) << t.toStdString();
        }
        EXPECT_LE(m.height(), label->contentsRect().height());
    }
    // What the children draw lies inside their parent and clear of each other.
    static void ExpectInsideAndApart(QWidget* parent)
    {
        // Direct children only, because geometry is relative to the direct parent. What stands
        // inside a group box needs a call of its own with that box as the parent.
        const QList<QWidget*> kids = parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        for (QWidget* a : kids) {
            // A child that is a window has a place on the screen rather than in the parent, and a
            // hidden one draws nothing. isVisibleTo asks about the child's own state and does not
            // need the parent to be shown.
            if (a->isWindow() || !a->isVisibleTo(parent))
                continue;
            EXPECT_TRUE(parent->rect().contains(Drawn(a))) << a->objectName().toStdString();
            for (QWidget* b : kids) {
                // Each pair is met twice, as a/b and as b/a, so one overlap is reported two times.
                if (a != b && b->isVisibleTo(parent)) {
                    EXPECT_FALSE(Drawn(a).intersects(Drawn(b)))
                        << a->objectName().toStdString() << " / " << b->objectName().toStdString();
                }
            }
        }
    }
    static void ExpectButtonWhole(QPushButton* b)
    {
        const QFontMetrics m(b->font());
        // Leaves room for the button's frame. A button 85 wide takes a text of up to 76 pixels,
        // since 76 + 8 is below 85, and one 25 high takes a font height of up to 20.
        EXPECT_LT(m.horizontalAdvance(ShownText(b->text())) + 8, b->width()) << b->objectName().toStdString();
        EXPECT_LT(m.height() + 4, b->height()) << b->objectName().toStdString();
    }
    static void ExpectEditWhole(QLineEdit* e, const QString& text)
    {
        const QFontMetrics m(e->font());
        // The same idea for the frame and margins of a line edit, but here the limit itself may be
        // reached: lePort, 54 wide on the form, holds a text of up to 46 pixels.
        EXPECT_LE(m.horizontalAdvance(text) + 8, e->width()) << e->objectName().toStdString();
        EXPECT_LE(m.height() + 4, e->height()) << e->objectName().toStdString();
    }

    QFont saved;
};

TEST_P(FontFit, MainDialogShowsEveryTextWhole)
{
    MainDialog dialog;
    dialog.show();
    // The sizes are read after the dialog is shown and its pending events are handled, so a layout
    // change made on showing is already in them.
    QCoreApplication::processEvents();
    if (GetParam().family) {
        // QFontInfo gives the font really used, not the one asked for. The "Sans Serif" cases
        // therefore pass only where that alias leads to DejaVu Sans.
        EXPECT_EQ(QFontInfo(dialog.font()).family(), QStringLiteral("DejaVu Sans"));
        EXPECT_EQ(dialog.font().pointSize(), GetParam().points);
    } else if (GetParam().styleSheet) {
        // A label is asked, not the dialog, because the sheet with the QLabel rule changes labels
        // alone. With the "*" rule the label has the size too, so one check serves both cases.
        EXPECT_EQ(Child<QLabel>(&dialog, "lblIPaddr")->font().pointSize(), GetParam().points);
    } else {
        EXPECT_EQ(dialog.size(), QSize(424, 339));
    }
    EXPECT_EQ(dialog.minimumSize(), dialog.size());
    EXPECT_EQ(dialog.maximumSize(), dialog.size());

    QStringList statuses;
    // Relies on the statuses being consecutive values from STATUS_STOPPED to STATUS_CLOSING. A
    // status added outside that range is not measured here.
    for (int s = STATUS_STOPPED; s <= STATUS_CLOSING; ++s)
        statuses << StatusTexts(static_cast<CCommunicatorStatus>(s)).status;
    QStringList sent, received;
    // The counter texts are put together here because a new dialog shows nothing but the zero. The
    // prefixes have to match those of the form, or the widths say nothing about the real labels.
    for (const char* amount : {"0", "0.000977", "999", "1.02e+03", "9.99e+15", "1.8e+16", "5.55e+07"}) {
        sent << QStringLiteral("Odes. [KB]: ") + QLatin1String(amount);
        received << QStringLiteral("Přijato [KB]: ") + QLatin1String(amount);
    }
    for (const char* name : {"lblIPaddr", "lblPort", "lblDevPlay", "lblDevCapt"}) {
        QLabel* l = Child<QLabel>(&dialog, name);
        ExpectWhole(l, {l->text()});
    }
    ExpectWhole(Child<QLabel>(&dialog, "lblStatus"), statuses);
    ExpectWhole(Child<QLabel>(&dialog, "lblOdeslano"), sent);
    ExpectWhole(Child<QLabel>(&dialog, "lblPrijato"), received);
    for (const char* name : {"btnStartStop", "btnInfo", "btnOprogramu"})
        ExpectButtonWhole(Child<QPushButton>(&dialog, name));
    // The longest address and port a field can hold: fifteen characters and five digits. The
    // device fields accept 128 characters and scroll, so for them just the default name has to
    // fit.
    ExpectEditWhole(Child<QLineEdit>(&dialog, "leIpAddr"), QStringLiteral("255.255.255.255"));
    ExpectEditWhole(Child<QLineEdit>(&dialog, "lePort"), QStringLiteral("65535"));
    ExpectEditWhole(Child<QLineEdit>(&dialog, "leDevPlay"), QStringLiteral("default"));
    ExpectEditWhole(Child<QLineEdit>(&dialog, "leDevCap"), QStringLiteral("default"));
    for (const char* name : {"groupZakladni", "groupPokrocile"}) {
        QGroupBox* g = Child<QGroupBox>(&dialog, name);
        const QFontMetrics m(g->font());
        EXPECT_LE(m.horizontalAdvance(g->title()) + 10, g->width()) << name;
        // The title is drawn at the top of the box, so the children must start below its line. On
        // the unscaled form the highest child, leDevPlay, is at y 20, which allows a title font up
        // to 20 pixels high.
        for (QWidget* w : g->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            EXPECT_GE(w->y(), m.height()) << w->objectName().toStdString() << " under the title";
        ExpectInsideAndApart(g);
    }
    ExpectInsideAndApart(&dialog);
    // The log keeps room for several entries.
    QListView* list = Child<QListView>(&dialog, "listView");
    // On the form the list is 146 high, which holds six lines of up to 24 pixels, 144 in all.
    // Larger fonts need a taller list to pass.
    EXPECT_GE(list->height(), 6 * list->fontMetrics().lineSpacing());
}

TEST_P(FontFit, AboutBoxShowsEveryTextWhole)
{
    AboutDialog about(nullptr);
    about.show();
    QCoreApplication::processEvents();
    if (!GetParam().family && !GetParam().styleSheet) {
        EXPECT_EQ(about.size(), QSize(378, 122));
    }
    EXPECT_EQ(about.minimumSize(), about.size());
    EXPECT_EQ(about.maximumSize(), about.size());
    QLabel* credits = Child<QLabel>(&about, "label");
    QLabel* date = Child<QLabel>(&about, "label_2");
    // The wrapped credits end above the date line, inside their label.
    const int needed = credits->heightForWidth(credits->width());
    EXPECT_LE(needed, credits->height());
    // Tighter than the line before: on the unscaled form the label starts at y 20 and is 61 high,
    // but the date line starts at y 80, so the credits may use 60 pixels.
    EXPECT_LE(credits->y() + needed, date->y());
    ExpectWhole(date, {date->text()});
    ExpectButtonWhole(Child<QPushButton>(&about, "btnOk"));
    ExpectInsideAndApart(&about);
    // Nothing stands on the painted logos.
    const QRect logos(10, 10, 134, 102);
    for (QWidget* w : about.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        EXPECT_FALSE(w->geometry().intersects(logos)) << w->objectName().toStdString();
}

// Both FontFit tests run once for each case. A case sets a family with its size or a style sheet,
// not both; the first sets neither and is the one that pins the form's original sizes.
INSTANTIATE_TEST_SUITE_P(Sizes, FontFit,
                         ::testing::Values(FontCase{nullptr, 0}, FontCase{"DejaVu Sans", 9},
                                           FontCase{"DejaVu Sans", 11}, FontCase{"DejaVu Sans", 12},
                                           FontCase{"DejaVu Sans", 14}, FontCase{"Sans Serif", 11},
                                           FontCase{"Sans Serif", 12}, FontCase{"Sans Serif", 14},
                                           FontCase{nullptr, 14, "* { font-size: 14pt; }"},
                                           FontCase{nullptr, 12, "QLabel { font-size: 12pt; }"}));

// Each logo is painted at its place at its own size.
void ExpectPainted(const QImage& shot, const QImage& logo, QPoint at)
{
    ASSERT_FALSE(logo.isNull());
    // Both pictures are brought to the same pixel format, because pixel values are compared
    // exactly.
    const QImage expected = logo.convertToFormat(QImage::Format_RGB32);
    int wrong = 0;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x)
            if (shot.pixel(at.x() + x, at.y() + y) != expected.pixel(x, y))
                ++wrong;
    EXPECT_EQ(wrong, 0) << "at " << at.x() << "," << at.y();
}

TEST(AboutBox, FormAndPaintedLogos)
{
    AboutDialog about(nullptr);
    ExpectFixedWindow(about, "AboutDialog", QSize(378, 122), "TARVO VoIP GUI :: O Programu");
    QLabel* credits = Child<QLabel>(&about, "label");
    EXPECT_EQ(credits->geometry(), QRect(150, 20, 231, 61));
    EXPECT_TRUE(credits->wordWrap());
    // The alignment is masked because a label may carry further flags; just left and top are
    // required.
    EXPECT_EQ(credits->alignment() & (Qt::AlignLeft | Qt::AlignTop), Qt::AlignLeft | Qt::AlignTop);
    EXPECT_FALSE(credits->text().isEmpty());
    EXPECT_EQ(Child<QLabel>(&about, "label_2")->text(), QStringLiteral("Duben 2009"));
    EXPECT_EQ(Child<QLabel>(&about, "label_2")->geometry(), QRect(150, 80, 91, 21));
    EXPECT_EQ(Child<QPushButton>(&about, "btnOk")->text(), QStringLiteral("Ok"));
    EXPECT_EQ(Child<QPushButton>(&about, "btnOk")->geometry(), QRect(290, 80, 75, 25));

    // grab() has the widget paint itself into a pixmap, so the box need not be shown on the
    // screen.
    const QImage shot = about.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ExpectPainted(shot, QImage(QStringLiteral(":/images/logoTarvoSmall.gif")), QPoint(10, 10));
    ExpectPainted(shot, QImage(QStringLiteral(":/images/logoODAsmall.gif")), QPoint(10, 40));
    // Painted again the same way.
    EXPECT_EQ(about.grab().toImage().convertToFormat(QImage::Format_RGB32), shot);
}

TEST(AboutBox, OkEndsTheBoxAndTheMainDialogStaysUsable)
{
    MainDialog dialog;
    dialog.show();
    bool seen = false;
    // Has to be arranged before the click: the click runs the box's own event loop and does not
    // return while the box is open. The flag proves that the box opened, as the test would
    // otherwise pass with a button that does nothing.
    HandleModalLater<AboutDialog>([&](AboutDialog* about) {
        seen = true;
        QPushButton* ok = Child<QPushButton>(about, "btnOk");
        if (ok)
            ok->click();
    });
    Child<QPushButton>(&dialog, "btnOprogramu")->click();   // returns when the box closes
    EXPECT_TRUE(seen);
    // A box still modal would block input to the main dialog.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Once more: the button works again after the first box has gone.
    seen = false;
    // This time the box is closed as a window, without the OK button, so both ways out are
    // covered.
    HandleModalLater<AboutDialog>([&](AboutDialog* about) {
        seen = true;
        about->close();
    });
    Child<QPushButton>(&dialog, "btnOprogramu")->click();
    EXPECT_TRUE(seen);
}

// Builds a report whose sizes agree with each other: 2 bytes a frame, a buffer of four periods and
// a threshold of three. With base 170 the period has 340 bytes, the buffer 680 frames and 1360
// bytes, the threshold 510 frames. The times are constants that fit base 170: 170 frames at 8000 a
// second last 21250 us.
SAlsaInfo Report(const char* name, unsigned base)
{
    SAlsaInfo r;
    r.deviceName = name;
    // The capture report carries this name too, yet is expected under the CAPTURE heading: the
    // heading must follow from the order of the arguments, not from this field. Block does not
    // print it either.
    r.streamName = "PLAYBACK";
    r.sampleFormat = "S16_LE (Signed 16 bit Little Endian)";
    r.channels = 1;
    r.rate = 8000;
    r.frameBytes = 2;
    r.periodFrames = base;
    r.periodBytes = base * 2;
    r.periodTimeUs = 21250;
    r.bufferFrames = base * 4;
    r.bufferBytes = base * 8;
    r.bufferTimeUs = 85000;
    r.thresholdFrames = base * 3;
    return r;
}

// The lines expected for one report, in the dialog's order. They are twelve, so with its heading a
// report takes 13 paragraphs and the two together 26.
QStringList Block(const SAlsaInfo& r)
{
    return {
        QStringLiteral("Open device: ") + QString::fromStdString(r.deviceName),
        QStringLiteral("Sample format: ") + QString::fromStdString(r.sampleFormat),
        QStringLiteral("Channels: %1").arg(r.channels),
        QStringLiteral("Rate: %1").arg(r.rate),
        QStringLiteral("Frame bytes: %1").arg(r.frameBytes),
        QStringLiteral("Period frames: %1").arg(r.periodFrames),
        QStringLiteral("Period bytes: %1").arg(r.periodBytes),
        QStringLiteral("Period time [us]: %1").arg(r.periodTimeUs),
        QStringLiteral("Buffer frames: %1").arg(r.bufferFrames),
        QStringLiteral("Buffer bytes: %1").arg(r.bufferBytes),
        QStringLiteral("Buffer time [us]: %1").arg(r.bufferTimeUs),
        QStringLiteral("Threshold frames: %1").arg(r.thresholdFrames),
    };
}

TEST(AlsaInfoDialog, TwentySixParagraphsPlaybackFirst)
{
    const SAlsaInfo playback = Report("default", 170);
    const SAlsaInfo capture = Report("plughw:7", 160);
    AlsaInfo info(nullptr);
    info.SetAlsaInfo(playback, capture);

    QTextEdit* text = Child<QTextEdit>(&info, "textEdit");
    ASSERT_NE(text, nullptr);
    const QStringList expected = QStringList{"***********PLAYBACK**********"} + Block(playback) +
                                 QStringList{"***********CAPTURE**********"} + Block(capture);
    EXPECT_EQ(text->document()->blockCount(), 26);
    EXPECT_EQ(text->toPlainText().split(QLatin1Char('\n')), expected);
    EXPECT_EQ(text->textCursor().position(), 0);   // the view shows the top
    EXPECT_TRUE(text->isReadOnly());

    // Typing changes nothing.
    text->setFocus();
    // The keys go straight to the text edit, so it is the edit that has to refuse them.
    QTest::keyClicks(text, QStringLiteral("xyz"));
    EXPECT_EQ(text->toPlainText().split(QLatin1Char('\n')), expected);
}

TEST(AlsaInfoDialog, DefaultReportsShowEmptyTextsAndZeros)
{
    AlsaInfo info(nullptr);
    info.SetAlsaInfo(SAlsaInfo(), SAlsaInfo());
    const QStringList lines =
        Child<QTextEdit>(&info, "textEdit")->toPlainText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 26);
    EXPECT_EQ(lines[1], QStringLiteral("Open device: "));
    EXPECT_EQ(lines[3], QStringLiteral("Channels: 0"));
    EXPECT_EQ(lines[25], QStringLiteral("Threshold frames: 0"));
}

TEST(AlsaInfoDialog, WindowAndPalette)
{
    AlsaInfo info(nullptr);
    ExpectFixedWindow(info, "AlsaInfo", QSize(360, 362), "TARVO VoIP GUI :: ALSA info");
    const QPalette p = info.palette();
    const QColor white(255, 255, 255), greyBlue(239, 243, 247);
    EXPECT_EQ(p.color(QPalette::Active, QPalette::Light), white);
    EXPECT_EQ(p.color(QPalette::Inactive, QPalette::Light), white);
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Light), white);
    EXPECT_EQ(p.color(QPalette::Active, QPalette::Base), greyBlue);
    EXPECT_EQ(p.color(QPalette::Inactive, QPalette::Base), greyBlue);
    // The disabled group has a white base, unlike the active and inactive ones.
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Base), white);
    EXPECT_EQ(Child<QTextEdit>(&info, "textEdit")->palette().color(QPalette::Active, QPalette::Base),
              greyBlue);
}

// WCAG's contrast ratio of two colours, 1 to 21.
double Contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White and
    // black give 1.05 / 0.05 = 21, two equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The report reads well in a light and in a dark theme: the text edit's
// text against its background, as painted, at least 4.5:1.
TEST(AlsaInfoDialog, ReadableInLightAndDarkThemes)
{
    // Kept for the end of the test, since the palette belongs to the whole application. The loop
    // uses EXPECT checks alone: an ASSERT would return before the restore and leave the dark
    // palette to later tests.
    const QPalette saved = QApplication::palette();
    const QPalette dark = DarkPalette();
    const struct {
        const char* theme;
        QPalette palette;
    } themes[] = {{"light", saved}, {"dark", dark}};
    for (const auto& t : themes) {
        SCOPED_TRACE(t.theme);
        // Set before the dialog is built, so that its constructor already sees the theme.
        QApplication::setPalette(t.palette);
        AlsaInfo info(nullptr);
        SAlsaInfo report;
        report.deviceName = "default";
        info.SetAlsaInfo(report, report);
        info.show();
        QCoreApplication::processEvents();
        QTextEdit* edit = Child<QTextEdit>(&info, "textEdit");
        const QPalette p = edit->palette();
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
            EXPECT_GE(Contrast(p.color(g, QPalette::Text), p.color(g, QPalette::Base)), 4.5)
                << "group " << int(g);
        }
        // What is painted: the darkest and the lightest pixel of the text
        // area differ as much.
        const QImage shot = edit->viewport()->grab().toImage();
        // Each starts at the opposite end so that real pixels replace it. An area painted in one
        // colour ends with both the same and a contrast of 1, which fails the check below.
        QColor darkest(255, 255, 255), lightest(0, 0, 0);
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.lightness() < darkest.lightness())
                    darkest = c;
                if (c.lightness() > lightest.lightness())
                    lightest = c;
            }
        }
        EXPECT_GE(Contrast(darkest, lightest), 4.5);
    }
    QApplication::setPalette(saved);
}

// What a screen reader says of each field, button and the log: the labels'
// own words, each different; the labels lead to their fields (Alt+letter).
TEST(MainForm, AccessibleNamesAndBuddies)
{
    MainDialog dialog;
    dialog.show();
    const struct {
        const char* widget;
        const char* name;
    } rows[] = {
        {"leIpAddr", "IP adresa"},
        {"lePort", "Port"},
        {"leDevPlay", "Zařízení pro přehrávání"},
        {"leDevCap", "Zařízení pro záznam"},
        {"btnStartStop", "Start"},
        {"btnInfo", "ALSA Info"},
        {"btnOprogramu", "O Programu"},
        {"listView", "Log hovoru"},
    };
    QStringList names;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.widget);
        QWidget* w = Child<QWidget>(&dialog, r.widget);
        ASSERT_NE(w, nullptr);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        // The name is the label's words without the mnemonic, the colon and the trailing spaces:
        // "IP adresa: " becomes "IP adresa". The log has no label on the form and needs a name of
        // its own.
        EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(r.name));
        names << a->text(QAccessible::Name);
    }
    names.removeDuplicates();
    // Removing duplicates shortens the list, so the size still matches the number of rows only if
    // the names all differ.
    EXPECT_EQ(names.size(), int(std::size(rows)));

    const struct {
        const char* label;
        const char* buddy;
    } buddies[] = {{"lblIPaddr", "leIpAddr"}, {"lblPort", "lePort"},
                   {"lblDevPlay", "leDevPlay"}, {"lblDevCapt", "leDevCap"}};
    for (const auto& b : buddies)
        EXPECT_EQ(Child<QLabel>(&dialog, b.label)->buddy(), Child<QWidget>(&dialog, b.buddy)) << b.label;
}

// Alt and the underlined letter: each label's leads to its field with the
// text selected, each button's presses it. No letter serves two.
TEST(MainForm, MnemonicsReachEveryFieldAndButton)
{
    MainDialog dialog;
    dialog.show();
    dialog.activateWindow();
    // Shortcuts work in the active window only, so without activation the key presses below would
    // prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    const struct {
        Qt::Key key;
        const char* widget;
    } rows[] = {{Qt::Key_A, "leIpAddr"}, {Qt::Key_P, "lePort"}, {Qt::Key_H, "leDevPlay"},
                {Qt::Key_Z, "leDevCap"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.widget);
        // The focus is put on a button before each key, so that the field found focused afterwards
        // got there by the shortcut and not from the row before.
        Child<QWidget>(&dialog, "btnOprogramu")->setFocus();
        QTest::keyClick(&dialog, r.key, Qt::AltModifier);
        QLineEdit* edit = Child<QLineEdit>(&dialog, r.widget);
        EXPECT_EQ(dialog.focusWidget(), edit);
        EXPECT_EQ(edit->selectedText(), edit->text());
    }
    QString letters;
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        QString text = TextOf(w);
        // The first "&" marks the letter. Letters are compared in lower case, as Alt+A and Alt+a
        // are the same shortcut. TextOf also covers group box titles, so a mnemonic added to one
        // of them changes the count of 7.
        const int at = int(text.indexOf(QLatin1Char('&')));
        if (at >= 0 && at + 1 < text.length())
            letters += text.at(at + 1).toLower();
    }
    EXPECT_EQ(letters.size(), 7) << letters.toStdString();   // 4 labels, 3 buttons
    for (QChar c : letters)
        EXPECT_EQ(letters.count(c), 1) << QString(c).toStdString();
}

// The fields and the window's place come back at the next start; the first
// run has the form's texts. An address or port that would not start a call
// is not kept.
TEST(MainForm, SettingsAreKeptBetweenRuns)
{
    QPoint placed;
    {
        // Each block stands for one run of the program: the dialog is destroyed at its closing
        // brace, before the next one is built and reads the settings.
        MainDialog dialog;
        EXPECT_EQ(Child<QLineEdit>(&dialog, "leIpAddr")->text(), QStringLiteral("192.168.1.10"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, "lePort")->text(), QStringLiteral("10001"));
        dialog.show();
        // Moves the window away from where it would open by itself, so that the place found in the
        // second run must come from the settings. It is read back afterwards because the window
        // system may adjust it.
        dialog.move(dialog.pos() + QPoint(37, 23));
        placed = dialog.pos();
        Child<QLineEdit>(&dialog, "leIpAddr")->setText(QStringLiteral("127.0.0.1"));
        Child<QLineEdit>(&dialog, "lePort")->setText(QStringLiteral("23456"));
        Child<QLineEdit>(&dialog, "leDevPlay")->setText(QStringLiteral("plughw:1,0"));
        Child<QLineEdit>(&dialog, "leDevCap")->setText(QStringLiteral("pulse"));
        dialog.close();
    }
    {
        MainDialog dialog;
        dialog.show();
        EXPECT_EQ(Child<QLineEdit>(&dialog, "leIpAddr")->text(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, "lePort")->text(), QStringLiteral("23456"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, "leDevPlay")->text(), QStringLiteral("plughw:1,0"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, "leDevCap")->text(), QStringLiteral("pulse"));
        EXPECT_EQ(dialog.pos(), placed);
        // Half-typed: the last good ones stay kept.
        Child<QLineEdit>(&dialog, "leIpAddr")->setText(QStringLiteral("127.0"));
        Child<QLineEdit>(&dialog, "lePort")->setText(QString());
    }
    MainDialog dialog;
    EXPECT_EQ(Child<QLineEdit>(&dialog, "leIpAddr")->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(Child<QLineEdit>(&dialog, "lePort")->text(), QStringLiteral("23456"));
}

TEST(Resources, ImagesOfTheirFormatsAndSizes)
{
    struct Img {
        const char* path;
        const char* format;
        QSize size;
        // The bytes the file has to begin with. They are checked apart from the decoder, and a
        // file shorter than this fails, because read() then returns fewer bytes.
        QByteArray magic;
    };
    const Img images[] = {
        {":/images/ico2", "jpeg", {49, 50}, QByteArray("\xff\xd8\xff", 3)},
        {":/images/logoTarvoSmall.gif", "gif", {134, 20}, "GIF89a"},
        {":/images/logoODAsmall.gif", "gif", {134, 72}, "GIF89a"},
    };
    // Qt reads GIF through an image format plugin. Asked first, this tells a missing plugin from a
    // damaged image, as either makes the logo checks below fail.
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("gif"));
    for (const Img& i : images) {
        SCOPED_TRACE(i.path);
        QFile f(QString::fromLatin1(i.path));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.read(i.magic.size()) == i.magic);
        QImageReader reader(QString::fromLatin1(i.path));
        // ico2 has no file extension, so its format can be found from the content alone.
        EXPECT_EQ(reader.format(), QByteArray(i.format));
        const QImage image = reader.read();
        // An image that cannot be read is null and has the size 0 x 0, so this also catches
        // decoding errors; the reader's message gives the reason.
        EXPECT_EQ(image.size(), i.size) << reader.errorString().toStdString();
    }
}

} // namespace

// An error box that no test clicks away fails the test that opened it, names
// its text, and is closed, so that the binary goes on with its next test.
static void OpenAnErrorBoxNobodyHandles()
{
    // One second keeps the test short. The expected message below names this limit as "1 s", so
    // the two have to be changed together.
    ModalGuard().SetLimitSeconds(1);
    QMessageBox::critical(nullptr, QStringLiteral("Error"), QStringLiteral("nobody clicks this"),
                          QMessageBox::Ok);
}

TEST(TestHarness, AnUnhandledModalWindowFailsTheTestAndIsClosed)
{
    // Passes only if the call produces exactly one non-fatal failure containing this text, and
    // keeps that failure from counting against this test. The message must carry both the title
    // and the text of the box.
    EXPECT_NONFATAL_FAILURE(OpenAnErrorBoxNobodyHandles(),
                            "a modal window stayed open for 1 s: \"Error\" nobody clicks this");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}
