// The address and port filters of the main dialog on arbitrary text.
//
// Input: one byte picks the field (address or port) and one the cursor
// position; the rest is text, one character per byte below 0x80 and any
// UTF-16 code unit (from the next two bytes) for a byte from 0x80 on, so
// that non-ASCII digits, surrogates and zeros occur. The text is split into
// a start text and a text inserted at the cursor.
//
// The filter functions: repeated until the text stays, as the field's
// re-entry does, each pass that changes the text shortens it, the result
// only keeps characters of the input in their order, and a text is left
// unchanged by one pass exactly when it has the shape the filter asks for:
//   address: digits and dots only, no dot first or after a non-digit, no
//     fourth digit in a row, no three digits in a row above 255 (as
//     QString::toInt reads them: only ASCII digits make a number), and no
//     trailing dot when the text holds more than three dots;
//   port: digits only.
// (A digit is one of 0-9.)
//
// The field: setting the start text and inserting at the cursor end on the
// repeated filter of what the field held before filtering, cut to the
// field's length limit where it is longer; every reported text is the filter
// of the one reported after it (the passes nest), except that a text over the
// limit is followed by its repeated filter cut to the limit; within the
// limit the cursor ends at c - (L - M) of the first pass (c the cursor and L
// the length before it, M the length after), kept within the final text.
#include <stdint.h>
#include <stdlib.h>

#include <QApplication>
#include <QLineEdit>
#include <QString>
#include <QStringList>

#include "fuzz_support.h"
#include "maindialog.h"

namespace {

const int MAX_FILTER_TEXT = 512;

QApplication* app = nullptr;
MainDialog* dialog = nullptr;

// Qt releases its font and platform state only with the application object.
void destroyDialog()
{
    delete dialog;
    delete app;
}

QString decodeText(FuzzReader& in)
{
    QString s;
    while (!in.done() && s.size() < MAX_FILTER_TEXT) {
        const unsigned b = in.byte();
        s.append(b < 0x80 ? QChar(static_cast<char16_t>(b)) : QChar(static_cast<char16_t>(in.u16())));
    }
    return s;
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// A three-digit group as QString::toInt reads it: 0 unless all ASCII.
int groupValue(const QString& s, int from)
{
    int v = 0;
    for (int i = from; i < from + 3; ++i) {
        if (!isAsciiDigit(s.at(i)))
            return 0;
        v = v * 10 + (s.at(i).unicode() - '0');
    }
    return v;
}

bool addressShape(const QString& s)
{
    int run = 0;
    for (int i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == QLatin1Char('.')) {
            if (run == 0)
                return false;  // first, or after a dot
            run = 0;
        } else if (isAsciiDigit(c)) {
            if (++run > 3)
                return false;
            if (run == 3 && groupValue(s, i - 2) > 255)
                return false;
        } else {
            return false;
        }
    }
    return !(s.endsWith(QLatin1Char('.')) && s.count(QLatin1Char('.')) > 3);
}

bool portShape(const QString& s)
{
    for (QChar c : s)
        if (!isAsciiDigit(c))
            return false;
    return true;
}

bool keepsOrder(const QString& result, const QString& input)
{
    int j = 0;
    for (int i = 0; i < input.size() && j < result.size(); ++i)
        if (input.at(i) == result.at(j))
            ++j;
    return j == result.size();
}

struct Field {
    const char* name;
    QString (*filter)(const QString&);
    bool (*shape)(const QString&);
    int maxLength;
};

const Field FIELDS[2] = {{"leIpAddr", FilterIpAddr, addressShape, IP_ADDR_MAX_LENGTH},
                         {"lePort", FilterPort, portShape, PORT_MAX_LENGTH}};

QString repeated(const Field& f, const QString& text)
{
    QString s = text;
    for (;;) {
        const QString next = f.filter(s);
        if (next == s)
            return s;
        FUZZ_CHECK(next.size() < s.size());
        s = next;
    }
}

void checkFilter(const Field& f, const QString& text)
{
    FUZZ_CHECK((f.filter(text) == text) == f.shape(text));
    const QString fixed = repeated(f, text);
    FUZZ_CHECK(f.shape(fixed));
    FUZZ_CHECK(keepsOrder(fixed, text));
}

// Runs change on the field and checks the texts it reported and the cursor;
// cursorAt(raw) is where the cursor stood when the field first reported raw.
template <class Change, class CursorAt>
void checkField(QLineEdit* edit, const Field& f, Change change, CursorAt cursorAt)
{
    QStringList reported;
    const QMetaObject::Connection spy =
        QObject::connect(edit, &QLineEdit::textChanged, [&reported](const QString& t) { reported.append(t); });
    const QString before = edit->text();
    change();
    QObject::disconnect(spy);

    const QString now = edit->text();
    FUZZ_CHECK(f.shape(now));
    FUZZ_CHECK(now.size() <= f.maxLength);
    // Innermost pass first: the first text reported is the final one, the
    // last the field's own text before any filtering.
    const QString raw = reported.isEmpty() ? before : reported.last();
    if (reported.isEmpty())
        FUZZ_CHECK(now == before);
    else
        FUZZ_CHECK(reported.first() == now);
    const QString whole = repeated(f, raw);
    if (whole.size() <= f.maxLength)
        FUZZ_CHECK(now == whole);
    else
        FUZZ_CHECK(keepsOrder(now, whole));
    for (int i = 0; i + 1 < reported.size(); ++i) {
        const QString& next = reported.at(i + 1);
        if (next.size() <= f.maxLength) {
            FUZZ_CHECK(reported.at(i) == f.filter(next));
        } else {
            const QString filtered = repeated(f, next);
            FUZZ_CHECK(reported.at(i).size() == std::min<qsizetype>(filtered.size(), f.maxLength));
            FUZZ_CHECK(keepsOrder(reported.at(i), filtered));
        }
    }
    if (raw.size() <= f.maxLength) {
        const int firstPass = int(raw.size() - f.filter(raw).size());
        const int expected = std::max(0, std::min(cursorAt(raw) - firstPass, int(now.size())));
        FUZZ_CHECK(edit->cursorPosition() == expected);
    }
    FUZZ_CHECK(edit->cursorPosition() >= 0 && edit->cursorPosition() <= now.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "fuzz_filters";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    dialog = new MainDialog(nullptr);
    atexit(destroyDialog);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzReader in(data, size);
    const Field& f = FIELDS[in.byte() % 2];
    const unsigned cursorByte = in.byte();
    const unsigned split = in.byte();
    const QString text = decodeText(in);
    checkFilter(f, text);

    QLineEdit* edit = dialog->findChild<QLineEdit*>(QString::fromLatin1(f.name));
    FUZZ_CHECK(edit != nullptr);
    const int cut = text.isEmpty() ? 0 : int(split % (text.size() + 1));
    const QString start = text.left(cut);
    const QString inserted = text.mid(cut);

    // A text set by the program: filtered, then cut to the limit from the end,
    // where the cursor goes.
    checkField(
        edit, f, [&] { edit->setText(start); }, [](const QString& raw) { return int(raw.size()); });
    FUZZ_CHECK(edit->text() == repeated(f, repeated(f, start).left(f.maxLength)));
    // Then typed or pasted at a cursor position.
    const int at = int(cursorByte % (edit->text().size() + 1));
    edit->setCursorPosition(at);
    const int length = int(edit->text().size());
    checkField(
        edit, f, [&] { edit->insert(inserted); },
        [&](const QString& raw) { return at + int(raw.size()) - length; });
    return 0;
}
