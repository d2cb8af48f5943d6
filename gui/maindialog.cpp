#include "maindialog.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStyleHints>
#include <QByteArray>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QTime>
#include <chrono>

#include "aboutdialog.h"
#include "alsainfo.h"
#include "calsa.h"
#include "formfit.h"
#include "ipv4addr.h"
#include "ui_maindialog.h"

namespace {
const char* const LOG_FILE_NAME = "TARVOVoIP.log";
const int MAX_LOG_LINES = 50;
const char* const TIME_FORMAT = "hh:mm:ss.zzz";
const char* const DATE_FORMAT = "dd.MM.yyyy";
const char* const THREAD_ERROR =
    "Nepodařilo se vytvořit vlákno pro zobrazovaní počtu odeslaných bajtů!!!";
const char* const FIELD_ERROR_TITLE = "Chybné nastavení";
const char* const SENT_PREFIX = "Odes. [KB]: ";
const char* const RECEIVED_PREFIX = "Přijato [KB]: ";
// The name of the counter thread, as /proc/PID/task/*/comm, top -H and gdb
// show it: at most 15 characters.
constexpr char COUNTER_THREAD_NAME[] = "gui-counters";
static_assert(sizeof COUNTER_THREAD_NAME <= 16, "a thread's name has at most 15 characters");
// The form's window size, kept while its places fit the texts.
const QSize FORM_SIZE(424, 339);
// The widest texts the fields must show whole.
const char* const WIDEST_ADDRESS = "255.255.255.255";
const char* const WIDEST_PORT = "65535";
// The button's texts, with their mnemonics (Alt+S both ways).
const char* const START_TEXT = "&Start";
const char* const STOP_TEXT = "&Stop";
// Settings keys.
const char* const KEY_ADDRESS = "call/address";
const char* const KEY_PORT = "call/port";
const char* const KEY_PLAYBACK = "call/playbackDevice";
const char* const KEY_CAPTURE = "call/captureDevice";
const char* const KEY_POSITION = "window/position";
// The status line's short hints; the whole hint is its tool tip and a log entry.
const char* const HINT_PEER_SILENT = "Bez odezvy";
const char* const HINT_PLAYBACK = "Chyba přehrávání";
const char* const HINT_CAPTURE = "Chyba záznamu";
const char* const HINT_RETRYING = "Obnova spojení";

// Pastes into the address field (the paste keys, the middle button's X
// selection, the context menu's Paste): a pasted "address:port" puts the
// port into the port field and the address over the field's selection.
// Anything else is pasted as the field itself would.
class AddressPaste : public QObject {
public:
    AddressPaste(QLineEdit* address, QLineEdit* port) : QObject(address), address(address), port(port)
    {
        address->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
                return paste(QClipboard::Clipboard);
            return false;
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton &&
                QGuiApplication::clipboard()->supportsSelection())
                return paste(QClipboard::Selection);
            return false;
        case QEvent::ContextMenu: {
            QMenu* menu = address->createStandardContextMenu();
            menu->setAttribute(Qt::WA_DeleteOnClose);
            for (QAction* action : menu->actions()) {
                if (action->objectName() == QLatin1String("edit-paste")) {
                    action->disconnect();
                    QObject::connect(action, &QAction::triggered, this, [this] {
                        if (!paste(QClipboard::Clipboard))
                            address->paste();
                    });
                }
            }
            menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
        default:
            return false;
        }
    }

private:
    // True when the text was an address and a port and both were set.
    bool paste(QClipboard::Mode mode)
    {
        if (address->isReadOnly() || !address->isEnabled())
            return false;
        QString host, number;
        if (!SplitAddressAndPort(QGuiApplication::clipboard()->text(mode), host, number))
            return false;
        port->setText(number);
        address->insert(host);   // over the selection, through the filter
        return true;
    }

    QLineEdit* address;
    QLineEdit* port;
};

QString timeNow()
{
    return QTime::currentTime().toString(QString::fromLatin1(TIME_FORMAT));
}

QString dateToday()
{
    return QDate::currentDate().toString(QString::fromLatin1(DATE_FORMAT));
}

// Reading outside the text gives the null character: neither a digit nor a dot.
QChar charAt(const QString& s, int i)
{
    return (i >= 0 && i < s.length()) ? s.at(i) : QChar();
}

// Only 0-9: the engine reads no other digits (QChar::isDigit would also take
// Arabic-Indic or full-width ones).
bool isDigit(QChar ch)
{
    return ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
}

bool isDigitAt(const QString& s, int i)
{
    return isDigit(charAt(s, i));
}

// Cuts s to maxLength characters as a field of that length refuses what does
// not fit: the excess goes from just before the cursor, where the characters
// just typed or pasted stand, and what remains beyond the limit from the end.
void cutToLength(QString& s, int& cursor, int maxLength)
{
    const int excess = int(s.length()) - maxLength;
    if (excess <= 0)
        return;
    const int before = qBound(0, cursor, excess);
    s.remove(cursor - before, before);
    cursor -= before;
    s.truncate(maxLength);
    cursor = qMin(cursor, maxLength);
}

// One filter pass on the new text of a field, written back; the cursor moves
// left by the number of characters removed. A changed text re-enters the
// filter through textChanged, so the passes repeat until the text stays.
// A text over the length limit is filtered to the end at once and only then
// cut, so that the cut keeps characters the filter accepted (and a long paste
// takes few passes).
void filterField(QLineEdit* edit, const QString& text, QString (*filter)(const QString&),
                 int maxLength)
{
    const int cursor = edit->cursorPosition();
    QString s = filter(text);
    if (text.length() > maxLength) {
        for (QString previous = text; s != previous; s = filter(s))
            previous = s;
    }
    int newCursor = cursor - int(text.length() - s.length());
    cutToLength(s, newCursor, maxLength);
    edit->setText(s);
    edit->setCursorPosition(newCursor);
}
} // namespace

SStatusTexts StatusTexts(CCommunicatorStatus status)
{
    switch (status) {
    case STATUS_STOPPED:
        return {QStringLiteral("Status: zastaveno"), QStringLiteral("Status: zastaveno"),
                QStringLiteral("TARVO VoIP GUI :: zastaveno")};
    case STATUS_INIT:
        return {QStringLiteral("Status: inicializace"), QStringLiteral("Status: inicializace"),
                QStringLiteral("TARVO VoIP GUI :: inicializace")};
    case STATUS_READY:
        return {QStringLiteral("Status: spuštěno"), QStringLiteral("Status: spusteno"),
                QStringLiteral("TARVO VoIP GUI :: spuštěno")};
    case STATUS_ESTABLISHED:
        return {QStringLiteral("Status: spojeno"), QStringLiteral("Status: spojeno"),
                QStringLiteral("TARVO VoIP GUI :: spojeno")};
    case STATUS_CLOSING:
        return {QStringLiteral("Status: ukončování"), QStringLiteral("Status: ukoncovani"),
                QStringLiteral("TARVO VoIP GUI :: ukončování")};
    }
    return {};
}

QString FilterIpAddr(const QString& text)
{
    QString s = text;
    for (int i = 0; i < s.length(); ++i) {
        const QChar ch = s.at(i);
        if (!isDigit(ch) && ch != QLatin1Char('.')) {
            s.remove(ch, Qt::CaseSensitive);
            break;
        }
        if (ch == QLatin1Char('.')) {
            if (i == 0 || !isDigitAt(s, i - 1)) {
                s.remove(i, 1);
                break;
            }
            continue;
        }
        // ch is a digit from here on.
        if (i > 2 && isDigitAt(s, i - 1) && isDigitAt(s, i - 2) && isDigitAt(s, i - 3)) {
            s.remove(i, 1);
            break;
        }
        if (i > 1) {
            if (s.length() == 3) {
                if (s.toInt() > 255)
                    s.remove(i, 1);
            } else if (isDigitAt(s, i - 1) && isDigitAt(s, i - 2)) {
                if (s.mid(i - 2, 3).toInt() > 255)
                    s.remove(i, 1);
            }
        }
    }
    if (!s.isEmpty() && s.endsWith(QLatin1Char('.')) && s.count(QLatin1Char('.')) > 3)
        s.chop(1);
    return s;
}

QString FilterPort(const QString& text)
{
    QString s = text;
    for (int i = 0; i < s.length(); ++i) {
        const QChar ch = s.at(i);
        if (!isDigit(ch))
            s.remove(ch, Qt::CaseSensitive);
    }
    return s;
}

QString FormatKilobytes(uint64_t bytes)
{
    QString text;
    text.setNum(double(bytes) * (1.0 / 1024), 'g', 3);
    return text;
}

QString IpAddrProblem(const QString& text)
{
    SIpv4Address address;
    const Ipv4Error error = ParseIpv4(text.toLatin1().constData(), address);
    const QString expected =
        QStringLiteral("Zadejte čtyři čísla 0–255 oddělená tečkami, např. 192.168.1.10.");
    if (error == Ipv4Error::NONE)
        return QString();
    if (error == Ipv4Error::EMPTY)
        return QStringLiteral("IP adresa není zadána. ") + expected;
    static const std::pair<Ipv4Error, const char*> reasons[] = {
        {Ipv4Error::BAD_CHARACTER, "smí obsahovat jen číslice a tečky"},
        {Ipv4Error::GROUP_COUNT, "musí mít právě čtyři čísla oddělená tečkami"},
        {Ipv4Error::EMPTY_GROUP, "tečka nesmí stát na začátku, na konci ani hned za jinou tečkou"},
        {Ipv4Error::LONG_GROUP, "číslo má víc než tři číslice"},
        {Ipv4Error::GROUP_RANGE, "číslo je větší než 255"},
    };
    QString why;
    for (const auto& r : reasons) {
        if (r.first == error)
            why = QString::fromUtf8(r.second);
    }
    return QStringLiteral("IP adresa „%1“ není platná: %2. ").arg(text, why) + expected;
}

QString PortProblem(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("Port není zadán. Zadejte číslo 1–65535.");
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (ok && value >= 1 && value <= 65535)
        return QString();
    return QStringLiteral("Port „%1“ není platný: zadejte číslo 1–65535.").arg(text);
}

bool SplitAddressAndPort(const QString& text, QString& address, QString& port)
{
    static const QRegularExpression form(QStringLiteral("^\\s*([^:]*[^:\\s])\\s*:\\s*([0-9]{1,5})\\s*$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return false;
    address = m.captured(1);
    port = m.captured(2);
    return true;
}

QString PlainText(const QString& text)
{
    QString out;
    for (const QChar ch : text.normalized(QString::NormalizationForm_D)) {
        if (ch.category() != QChar::Mark_NonSpacing)
            out += ch;
    }
    return out;
}

const char* const SETTINGS_ORGANIZATION = "TARVO";
const char* const SETTINGS_APPLICATION = "TARVOVoIPGui";

namespace {
QSettings* OpenSettings()
{
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope,
                         QString::fromLatin1(SETTINGS_ORGANIZATION),
                         QString::fromLatin1(SETTINGS_APPLICATION));
}
} // namespace

MainDialog::MainDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_MainDialogClass),
      comm(nullptr),
      maxLogLines(MAX_LOG_LINES),
      stopShowBytes(false),
      showBytesThread(),
      refocusButton(false),
      logFileWarned(false)
{
    ui->setupUi(this);
    logFileName = QString::fromLatin1(LOG_FILE_NAME);
    ui->listView->setModel(&logModel);
    clock.start();

    // Mnemonics: Alt+S starts and stops, the labels lead to their fields.
    ui->btnStartStop->setText(QString::fromLatin1(START_TEXT));
    ui->btnInfo->setText(QStringLiteral("ALSA &Info"));
    ui->btnOprogramu->setText(QStringLiteral("&O Programu"));
    ui->lblIPaddr->setText(QStringLiteral("IP &adresa: "));
    ui->lblPort->setText(QStringLiteral("&Port: "));
    ui->lblDevPlay->setText(QStringLiteral("Zařízení pro pře&hrávání:  "));
    ui->lblDevCapt->setText(QStringLiteral("Zařízení pro &záznam:  "));
    ui->lblIPaddr->setBuddy(ui->leIpAddr);
    ui->lblPort->setBuddy(ui->lePort);
    ui->lblDevPlay->setBuddy(ui->leDevPlay);
    ui->lblDevCapt->setBuddy(ui->leDevCap);
    // What a screen reader says: each field by its label's words, the log
    // by its own name.
    ui->leIpAddr->setAccessibleName(QStringLiteral("IP adresa"));
    ui->lePort->setAccessibleName(QStringLiteral("Port"));
    ui->leDevPlay->setAccessibleName(QStringLiteral("Zařízení pro přehrávání"));
    ui->leDevCap->setAccessibleName(QStringLiteral("Zařízení pro záznam"));
    ui->listView->setAccessibleName(QStringLiteral("Log hovoru"));
    ui->btnInfo->setAccessibleName(QStringLiteral("ALSA Info"));
    ui->btnOprogramu->setAccessibleName(QStringLiteral("O Programu"));
    ui->btnStartStop->setAccessibleName(QStringLiteral("Start"));

    new AddressPaste(ui->leIpAddr, ui->lePort);

    QShortcut* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quit, &QShortcut::activated, this, &QWidget::close);

    hintTimer.setInterval(500);
    connect(&hintTimer, &QTimer::timeout, this, &MainDialog::updateHint);

    loadSettings();
    // A style sheet's fonts reach the widgets when they are polished.
    ensurePolished();
    fitToFont();
}

MainDialog::~MainDialog()
{
    destroying = true;
    hintTimer.stop();
    if (callThread.joinable())
        callThread.join();
    // The call thread that stopped the engine has deleted it.
    if (callThreadStops)
        comm = nullptr;
    if (comm)
        Stop();
    // The end of the call, still queued, is logged before the dialog goes.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    saveSettings();
    delete ui;
}

void MainDialog::loadSettings()
{
    std::unique_ptr<QSettings> settings(OpenSettings());
    const struct {
        const char* key;
        QLineEdit* edit;
    } fields[] = {{KEY_ADDRESS, ui->leIpAddr},
                  {KEY_PORT, ui->lePort},
                  {KEY_PLAYBACK, ui->leDevPlay},
                  {KEY_CAPTURE, ui->leDevCap}};
    for (const auto& f : fields) {
        const QVariant v = settings->value(QString::fromLatin1(f.key));
        if (v.isValid())
            f.edit->setText(v.toString());   // through the filters
    }
    const QVariant pos = settings->value(QString::fromLatin1(KEY_POSITION));
    if (pos.isValid()) {
        // Only onto a screen that is there now.
        const QPoint p = pos.toPoint();
        if (QGuiApplication::screenAt(p + QPoint(20, 20)))
            move(p);
    }
}

void MainDialog::saveSettings()
{
    std::unique_ptr<QSettings> settings(OpenSettings());
    // The address and port only when a call could start with them.
    if (IpAddrProblem(ui->leIpAddr->text()).isEmpty())
        settings->setValue(QString::fromLatin1(KEY_ADDRESS), ui->leIpAddr->text());
    if (PortProblem(ui->lePort->text()).isEmpty())
        settings->setValue(QString::fromLatin1(KEY_PORT), ui->lePort->text());
    settings->setValue(QString::fromLatin1(KEY_PLAYBACK), ui->leDevPlay->text());
    settings->setValue(QString::fromLatin1(KEY_CAPTURE), ui->leDevCap->text());
    if (shownBefore)
        settings->setValue(QString::fromLatin1(KEY_POSITION), pos());
}

void MainDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!shownBefore) {
        shownBefore = true;
        // Typing replaces the address rather than adding to it.
        ui->leIpAddr->setFocus(Qt::OtherFocusReason);
        ui->leIpAddr->selectAll();
    }
}

// Both kinds of notification are stamped when they are made, and stamped
// and posted under one lock: the queue then holds them in the order of their
// stamps, whichever threads made them.
void MainDialog::LogLine(const char* line, int level)
{
    // Only level-1 lines are shown and written: the per-block diagnostics
    // are dropped here, on the engine's audio threads, before a string or a
    // queued call is allocated for them.
    if (!WantsLevel(level))
        return;
    QString text = QString::fromUtf8(line);
    // Some engine lines end in a line end of their own.
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    std::lock_guard<std::mutex> lock(notifyMutex);
    QMetaObject::invokeMethod(this, "on_LogLine", Qt::QueuedConnection, Q_ARG(QString, text),
                              Q_ARG(qint32, level), Q_ARG(QString, timeNow()));
}

bool MainDialog::WantsLevel(int level) const
{
    return level == 1;
}

void MainDialog::StatusChanged(CCommunicatorStatus status)
{
    const SStatusTexts texts = StatusTexts(status);
    std::lock_guard<std::mutex> lock(notifyMutex);
    QMetaObject::invokeMethod(this, "on_StatusChanged", Qt::QueuedConnection,
                              Q_ARG(QString, texts.status), Q_ARG(QString, texts.status2),
                              Q_ARG(QString, texts.title), Q_ARG(QString, timeNow()));
}

void MainDialog::on_LogLine(QString line, qint32 logLevel, QString strNow)
{
    if (logLevel != 1)
        return;
    const QString entry = strNow + QStringLiteral(": ") + line;
    appendEntry(entry);
    writeLogFile(entry);
    noteEngineLine(line);
}

void MainDialog::on_StatusChanged(QString strStatus, QString strStatus2, QString strTitle,
                                  QString strNow)
{
    shownStatus = strStatus;
    ui->lblStatus->setText(shownHint.isEmpty() ? strStatus : shownHint);
    appendEntry(strNow + QStringLiteral(": ") + strStatus);
    setWindowTitle(strTitle);
    writeLogFile(strNow + QStringLiteral(": ") + strStatus2);
    if (strStatus == StatusTexts(STATUS_STOPPED).status)
        logEnd();
    if (!shownHint.isEmpty())
        updateHint();
}

void MainDialog::on_btnStartStop_clicked()
{
    // The second click of a double-click counts for nothing.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    if (lastClick.isValid() && lastClick.elapsed() < interval)
        return;
    lastClick.start();
    if (state == CallState::IDLE)
        Start();
    else
        endCall();
}

void MainDialog::endCall()
{
    switch (state) {
    case CallState::STARTING:
        cancelRequested = true;
        state = CallState::STOPPING;
        beginBusy(true);
        break;
    case CallState::RUNNING:
        Stop();
        break;
    case CallState::IDLE:
    case CallState::STOPPING:
        break;
    }
}

void MainDialog::on_leIpAddr_returnPressed()
{
    if (state == CallState::IDLE)
        Start();
}

void MainDialog::on_lePort_returnPressed()
{
    if (state == CallState::IDLE)
        Start();
}

void MainDialog::beginBusy(bool stopping)
{
    // Disabling the focused widget moves the focus on to the next enabled
    // one ("O Programu"); setRunning gives it to the button instead.
    QWidget* focused = focusWidget();
    refocusButton = refocusButton || focused == ui->btnStartStop || focused == ui->btnInfo ||
                    qobject_cast<QLineEdit*>(focused) != nullptr;
    for (QWidget* w : std::initializer_list<QWidget*>{ui->btnInfo, ui->leIpAddr, ui->lePort,
                                                      ui->leDevPlay, ui->leDevCap})
        w->setEnabled(false);
    // While starting, the button cancels; while stopping there is nothing
    // left to do.
    ui->btnStartStop->setText(QString::fromLatin1(STOP_TEXT));
    ui->btnStartStop->setAccessibleName(QStringLiteral("Stop"));
    ui->btnStartStop->setEnabled(!stopping);
    if (!stopping && refocusButton)
        ui->btnStartStop->setFocus();
    const SStatusTexts texts = StatusTexts(stopping ? STATUS_CLOSING : STATUS_INIT);
    shownHint.clear();
    ui->lblStatus->setToolTip(QString());
    ui->lblStatus->setText(texts.status);
    setWindowTitle(texts.title);
}

void MainDialog::runOffThread(std::function<void()> work)
{
    if (callThread.joinable())
        callThread.join();
    callThread = std::thread([work] { work(); });
}

void MainDialog::closeEvent(QCloseEvent* event)
{
    if (state != CallState::IDLE) {
        event->ignore();
        requestClose();
        return;
    }
    QDialog::closeEvent(event);
}

void MainDialog::reject()
{
    if (state != CallState::IDLE) {
        requestClose();
        return;
    }
    QDialog::reject();
}

void MainDialog::requestClose()
{
    closeRequested = true;
    endCall();
}


void MainDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        fitToFont();
}

void MainDialog::keyPressEvent(QKeyEvent* event)
{
    if (comm && event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MainDialog::fitToFont()
{
    QStringList statuses;
    for (CCommunicatorStatus s : {STATUS_STOPPED, STATUS_INIT, STATUS_READY, STATUS_ESTABLISHED,
                                  STATUS_CLOSING})
        statuses << StatusTexts(s).status;
    for (const char* hint : {HINT_PEER_SILENT, HINT_PLAYBACK, HINT_CAPTURE, HINT_RETRYING})
        statuses << QString::fromUtf8(hint);
    // The widest amounts: digits are all of one width in the usual fonts,
    // and these are the longest forms ('g' with 3 digits, up to 2^64 bytes).
    QStringList sent, received;
    for (const char* amount : {"0.000977", "9.99e+15", "999"}) {
        sent << QString::fromUtf8(SENT_PREFIX) + QLatin1String(amount);
        received << QString::fromUtf8(RECEIVED_PREFIX) + QLatin1String(amount);
    }
    const bool formFits =
        LabelFits(ui->lblIPaddr, {ui->lblIPaddr->text()}) &&
        LabelFits(ui->lblPort, {ui->lblPort->text()}) &&
        LabelFits(ui->lblDevPlay, {ui->lblDevPlay->text()}) &&
        LabelFits(ui->lblDevCapt, {ui->lblDevCapt->text()}) &&
        LabelFits(ui->lblStatus, statuses) && LabelFits(ui->lblOdeslano, sent) &&
        LabelFits(ui->lblPrijato, received) && ButtonFits(ui->btnStartStop) &&
        ButtonFits(ui->btnInfo) && ButtonFits(ui->btnOprogramu) &&
        EditFits(ui->leIpAddr, QLatin1String(WIDEST_ADDRESS)) &&
        EditFits(ui->lePort, QLatin1String(WIDEST_PORT)) &&
        EditFits(ui->leDevPlay, ui->leDevPlay->text()) &&
        EditFits(ui->leDevCap, ui->leDevCap->text()) && GroupTitleFits(ui->groupZakladni) &&
        GroupTitleFits(ui->groupPokrocile);
    if (formFits && !layout()) {
        setFixedSize(FORM_SIZE);
        return;
    }
    if (!layout()) {
        // The form's arrangement, as layouts: the two groups on the left, the
        // buttons and the status lines on the right, the log below.
        QGridLayout* basic = new QGridLayout(ui->groupZakladni);
        basic->addWidget(ui->lblIPaddr, 0, 0);
        basic->addWidget(ui->leIpAddr, 0, 1);
        basic->addWidget(ui->lblPort, 0, 2);
        basic->addWidget(ui->lePort, 0, 3);
        QGridLayout* advanced = new QGridLayout(ui->groupPokrocile);
        advanced->addWidget(ui->lblDevPlay, 0, 0);
        advanced->addWidget(ui->leDevPlay, 0, 1);
        advanced->addWidget(ui->lblDevCapt, 1, 0);
        advanced->addWidget(ui->leDevCap, 1, 1);
        QVBoxLayout* groups = new QVBoxLayout;
        groups->addWidget(ui->groupZakladni);
        groups->addWidget(ui->groupPokrocile);
        QVBoxLayout* side = new QVBoxLayout;
        for (QWidget* w : std::initializer_list<QWidget*>{ui->btnStartStop, ui->btnInfo,
                                                          ui->btnOprogramu, ui->lblStatus,
                                                          ui->lblOdeslano, ui->lblPrijato})
            side->addWidget(w);
        side->addStretch(1);
        QHBoxLayout* top = new QHBoxLayout;
        top->addLayout(groups, 1);
        top->addLayout(side);
        QVBoxLayout* main = new QVBoxLayout(this);
        main->addLayout(top);
        main->addWidget(ui->listView, 1);
        main->setSizeConstraint(QLayout::SetFixedSize);
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    // Room for the widest texts the fields and the status lines take, each
    // in the widget's own font (a style sheet may give one its own).
    const QFontMetrics edit = ui->leIpAddr->fontMetrics();
    const int addressWidth = edit.horizontalAdvance(QLatin1String(WIDEST_ADDRESS)) + 12;
    ui->leIpAddr->setMinimumWidth(addressWidth);
    // Device names scroll in their fields like long addresses would.
    const QFontMetrics device = ui->leDevPlay->fontMetrics();
    const int deviceWidth = device.horizontalAdvance(QLatin1String(WIDEST_ADDRESS)) + 12 +
                            device.averageCharWidth() * 2;
    ui->leDevPlay->setMaximumWidth(deviceWidth);
    ui->leDevCap->setMaximumWidth(deviceWidth);
    const QFontMetrics portMetrics = ui->lePort->fontMetrics();
    ui->lePort->setMinimumWidth(portMetrics.horizontalAdvance(QLatin1String(WIDEST_PORT)) + 12);
    ui->lePort->setMaximumWidth(portMetrics.horizontalAdvance(QLatin1String(WIDEST_PORT)) * 2);
    auto widest = [](const QLabel* label, const QStringList& texts) {
        const QFontMetrics metrics = label->fontMetrics();
        int w = 0;
        for (const QString& t : texts)
            w = qMax(w, metrics.horizontalAdvance(t));
        return w + label->width() - label->contentsRect().width();
    };
    ui->lblStatus->setMinimumWidth(widest(ui->lblStatus, statuses));
    ui->lblOdeslano->setMinimumWidth(widest(ui->lblOdeslano, sent));
    ui->lblPrijato->setMinimumWidth(widest(ui->lblPrijato, received));
    // About the form's share of the window for the log: eight lines.
    ui->listView->setMinimumHeight(ui->listView->fontMetrics().lineSpacing() * 8 + 6);
    layout()->activate();
}

void MainDialog::on_leIpAddr_textChanged(QString newstr)
{
    filterField(ui->leIpAddr, newstr, FilterIpAddr, IP_ADDR_MAX_LENGTH);
}

void MainDialog::on_lePort_textChanged(QString newstr)
{
    filterField(ui->lePort, newstr, FilterPort, PORT_MAX_LENGTH);
}

void MainDialog::on_btnInfo_clicked()
{
    if (state != CallState::RUNNING)
        return;
    AlsaInfo dialog(nullptr);
    const SAlsaInfo capture = comm->GetAlsaInfo(comm->alsaCapture);
    const SAlsaInfo playback = comm->GetAlsaInfo(comm->alsaPlayback);
    dialog.SetAlsaInfo(playback, capture);
    dialog.exec();
}

void MainDialog::on_btnOprogramu_clicked()
{
    AboutDialog dialog(nullptr);
    dialog.exec();
}

void MainDialog::Start()
{
    QByteArray address;
    unsigned short port = 0;
    if (!checkFields(address, port))
        return;
    logLines.clear();
    logFileWarned = false;
    cancelRequested = false;
    try {
        comm = new CCommunicator();
        if (secureKey)
            comm->SetSecureKey(secureKey.get());
    } catch (const CException& e) {
        // The engine could not even be built (no supervision thread).
        const QString hint = explainEngineError(e.code);
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QString::fromUtf8(e.text.c_str()) + QLatin1Char('\n') + hint,
                              QMessageBox::Ok);
        return;
    }
    saveSettings();
    state = CallState::STARTING;
    beginBusy(false);
    logStart();

    // The engine's Start may wait on a sound server for long: it runs on the
    // call thread, and the window goes on meanwhile.
    CCommunicator* engine = comm;
    const QByteArray playback = ui->leDevPlay->text().toLatin1();
    const QByteArray capture = ui->leDevCap->text().toLatin1();
    const SProfile* callProfile = profile;
    const bool echo = echoCancel;
    runOffThread([this, engine, address, port, playback, capture, callProfile, echo] {
        bool ok = true;
        int code = 0;
        QString text;
        try {
            engine->Start(address.constData(), port, this, playback.constData(),
                          capture.constData(), false, *callProfile, echo);
        } catch (const CException& e) {
            ok = false;
            code = e.code;
            text = QString::fromUtf8(e.text.c_str());
        }
        QMetaObject::invokeMethod(
            this, [this, ok, code, text] { startFinished(ok, code, text); }, Qt::QueuedConnection);
    });
}

void MainDialog::startFinished(bool ok, int code, QString text)
{
    if (destroying)
        return;
    callThread.join();
    if (!ok) {
        if (cancelRequested) {
            // Nobody waits for the box any more.
            comm->Stop();
            delete comm;
            comm = nullptr;
            logEnd();
            state = CallState::IDLE;
            setRunning(false);
            if (closeRequested)
                close();
            return;
        }
        const QString hint = explainEngineError(code);
        if (!hint.isEmpty())
            text += QLatin1Char('\n') + hint;
        state = CallState::IDLE;
        abandonCall(text);
        return;
    }
    if (cancelRequested) {
        cancelStart();
        return;
    }
    stopShowBytes = false;
    showBytesThread = pthread_t();
    if (pthread_create(&showBytesThread, nullptr, threadShowBytes, this) != 0) {
        state = CallState::IDLE;
        abandonCall(QString::fromUtf8(THREAD_ERROR));
        return;
    }
    counterRunning = true;
    pthread_setname_np(showBytesThread, COUNTER_THREAD_NAME);
    state = CallState::RUNNING;
    receivedBytes = 0;
    receivedChangedMs = clock.elapsed();
    playbackFailures = SFailures();
    captureFailures = SFailures();
    hintTimer.start();
    setRunning(true);
}

void MainDialog::cancelStart()
{
    // The call did start: it is stopped again at once.
    state = CallState::RUNNING;
    Stop();
}

void MainDialog::Stop()
{
    hintTimer.stop();
    stopCounterThread();
    if (destroying) {
        // The destructor waits here: no event loop is left to come back to.
        comm->Stop();
        delete comm;
        comm = nullptr;
        state = CallState::IDLE;
        return;
    }
    state = CallState::STOPPING;
    beginBusy(true);
    CCommunicator* engine = comm;
    callThreadStops = true;
    runOffThread([this, engine] {
        engine->Stop();
        delete engine;
        QMetaObject::invokeMethod(this, [this] { stopFinished(); }, Qt::QueuedConnection);
    });
}

void MainDialog::stopFinished()
{
    if (destroying)
        return;
    callThread.join();
    callThreadStops = false;
    comm = nullptr;
    state = CallState::IDLE;
    setRunning(false);
    if (closeRequested)
        close();
}

void MainDialog::stopCounterThread()
{
    if (!counterRunning)
        return;
    {
        std::lock_guard<std::mutex> lock(showBytesMutex);
        stopShowBytes = true;
    }
    showBytesWake.notify_all();
    pthread_join(showBytesThread, nullptr);
    counterRunning = false;
}

void MainDialog::abandonCall(const QString& message)
{
    QMessageBox::critical(this, QStringLiteral("Error"), message, QMessageBox::Ok);
    comm->Stop();
    delete comm;
    comm = nullptr;
    logEnd();
    setRunning(false);
    if (closeRequested)
        close();
}

void MainDialog::setRunning(bool running)
{
    ui->leIpAddr->setEnabled(!running);
    ui->lePort->setEnabled(!running);
    ui->leDevCap->setEnabled(!running);
    ui->leDevPlay->setEnabled(!running);
    ui->btnStartStop->setEnabled(true);
    ui->btnStartStop->setText(QString::fromLatin1(running ? STOP_TEXT : START_TEXT));
    ui->btnStartStop->setAccessibleName(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    ui->btnInfo->setEnabled(running);
    if (!running) {
        shownHint.clear();
        ui->lblStatus->setToolTip(QString());
        if (!shownStatus.isEmpty())
            ui->lblStatus->setText(shownStatus);
    }
    if (refocusButton) {
        refocusButton = false;
        ui->btnStartStop->setFocus();
    }
}

void MainDialog::noteEngineLine(const QString& line)
{
    // A failed transfer's line: "--CODE: snd_pcm_readi(): why" (capture) or
    // "--CODE: snd_pcm_writei(): why" (playback), at most once a second
    // while it repeats.
    if (state != CallState::RUNNING || !line.startsWith(QLatin1String("--")))
        return;
    SFailures* f = nullptr;
    int at = int(line.indexOf(QLatin1String("snd_pcm_writei(): ")));
    if (at >= 0) {
        f = &playbackFailures;
    } else {
        at = int(line.indexOf(QLatin1String("snd_pcm_readi(): ")));
        if (at >= 0)
            f = &captureFailures;
    }
    if (!f)
        return;
    const qint64 now = clock.elapsed();
    if (f->lastMs < 0 || now - f->lastMs > DEVICE_QUIET_MS)
        f->firstMs = now;
    f->lastMs = now;
    f->text = line.mid(at);
    updateHint();
}

QString MainDialog::deviceHint(qint64 now) const
{
    const struct {
        const SFailures& f;
        const char* what;
        const QLineEdit* edit;
    } devices[] = {{playbackFailures, "přehrávání", ui->leDevPlay},
                   {captureFailures, "záznam", ui->leDevCap}};
    for (const auto& d : devices) {
        if (d.f.lastMs >= 0 && now - d.f.lastMs <= DEVICE_QUIET_MS &&
            d.f.lastMs - d.f.firstMs >= DEVICE_FAILING_MS)
            return QStringLiteral("Zařízení pro %1 „%2“ stále selhává (%3). Zkontrolujte zvukové zařízení.")
                .arg(QString::fromUtf8(d.what), d.edit->text(), d.f.text);
    }
    return QString();
}

void MainDialog::updateHint()
{
    if (state != CallState::RUNNING)
        return;
    const qint64 now = clock.elapsed();
    QString shortText, hint;
    if (comm && comm->IsRetrying()) {
        // The link was lost and the engine's restart of the call failed; it
        // tries again by itself, more slowly as the failures go on.
        shortText = QString::fromUtf8(HINT_RETRYING);
        hint = QStringLiteral("Spojení se ztratilo a hovor se zatím nepodařilo znovu spustit; další pokus "
                              "proběhne sám. Zkontrolujte síť a zvuková zařízení (podrobnosti v logu).");
    } else if (!(hint = deviceHint(now)).isEmpty()) {
        const bool playback = hint.contains(QStringLiteral("přehrávání"));
        shortText = QString::fromUtf8(playback ? HINT_PLAYBACK : HINT_CAPTURE);
    } else if (now - receivedChangedMs >= PEER_SILENT_MS) {
        shortText = QString::fromUtf8(HINT_PEER_SILENT);
        hint = QStringLiteral("Protistrana %1 neodpovídá: %2 s nepřišel žádný hlas. Zkontrolujte adresu a port na obou stranách.")
                   .arg(ui->leIpAddr->text())
                   .arg((now - receivedChangedMs) / 1000);
    }
    const bool changed = shortText != shownHint;
    shownHint = shortText;
    ui->lblStatus->setText(shortText.isEmpty() ? shownStatus : shortText);
    ui->lblStatus->setToolTip(hint);
    ui->lblStatus->setAccessibleDescription(hint);
    if (changed && !hint.isEmpty()) {
        // Once when the hint appears, in the log too.
        const QString stamp = timeNow() + QStringLiteral(": ");
        appendEntry(stamp + hint);
        writeLogFile(stamp + PlainText(hint));
    }
}

bool MainDialog::checkFields(QByteArray& address, unsigned short& port)
{
    QLineEdit* wrong = nullptr;
    QString problem = IpAddrProblem(ui->leIpAddr->text());
    if (!problem.isEmpty()) {
        wrong = ui->leIpAddr;
    } else {
        problem = PortProblem(ui->lePort->text());
        if (!problem.isEmpty())
            wrong = ui->lePort;
    }
    if (wrong) {
        QMessageBox::warning(this, QString::fromUtf8(FIELD_ERROR_TITLE), problem, QMessageBox::Ok);
        wrong->setFocus();
        wrong->selectAll();
        return false;
    }
    // The canonical form: the resolver would read a zero-padded group as octal.
    SIpv4Address peer;
    ParseIpv4(ui->leIpAddr->text().toLatin1().constData(), peer);
    address = QByteArray::fromStdString(peer.Text());
    port = ui->lePort->text().toUShort(nullptr, 10);
    return true;
}

QString MainDialog::explainEngineError(int code) const
{
    switch (code) {
    case ERROR_UDP_SERVER:
        return QStringLiteral("Zkontrolujte port %1: nejspíš ho už používá jiný program.")
            .arg(ui->lePort->text());
    case ERROR_UDP_CLIENT:
        return QStringLiteral("Zkontrolujte IP adresu %1: k této adrese nevede žádná síť.")
            .arg(ui->leIpAddr->text());
    case ERROR_PCM_DEVICE:
        // The capture device is opened first: open, it was the playback one.
        if (comm && comm->alsaCapture.load() && comm->alsaCapture.load()->isOpen)
            return QStringLiteral("Zkontrolujte zařízení pro přehrávání „%1“: nepodařilo se ho otevřít.")
                .arg(ui->leDevPlay->text());
        return QStringLiteral("Zkontrolujte zařízení pro záznam „%1“: nepodařilo se ho otevřít.")
            .arg(ui->leDevCap->text());
    case ERROR_GSM_CODEC:
        return QStringLiteral("Zkontrolujte instalaci knihovny libgsm.");
    case ERROR_CHECK_THREAD:
    case ERROR_RECV_THREAD:
    case ERROR_SEND_THREAD:
    case ERROR_CAPTURE_THREAD:
    case ERROR_PLAYBACK_THREAD:
        return QStringLiteral("Systém nedovolil vytvořit další vlákno: zavřete některé programy a zkuste to znovu.");
    default:
        return QString();
    }
}

void MainDialog::logStart()
{
    const QString date = dateToday();
    logLines.append(QStringLiteral("Začátek logu ") + date);
    showLog();
    writeLogFile(QStringLiteral("Zacatek logu ") + date);
}

void MainDialog::logEnd()
{
    const QString entry = QStringLiteral("Konec logu ") + dateToday();
    appendEntry(entry);
    writeLogFile(entry);
}

void MainDialog::appendEntry(const QString& entry)
{
    // Followed while the user has not scrolled up to read.
    const QScrollBar* bar = ui->listView->verticalScrollBar();
    const bool follow = bar->value() >= bar->maximum();
    if (logLines.size() >= maxLogLines) {
        logLines.removeFirst();
        logModel.removeRows(0, 1);
    }
    logLines.append(entry);
    const int row = logModel.rowCount();
    logModel.insertRows(row, 1);
    logModel.setData(logModel.index(row), entry);
    if (follow)
        ui->listView->scrollToBottom();
}

void MainDialog::showLog()
{
    logModel.setStringList(logLines);
}

void* MainDialog::threadShowBytes(void* arg)
{
    MainDialog* dialog = static_cast<MainDialog*>(arg);
    while (!dialog->stopShowBytes) {
        const uint64_t sent = dialog->comm->GetTotalSendBytes();
        const uint64_t received = dialog->comm->GetTotalRecvBytes();
        const QString sentText = QString::fromUtf8(SENT_PREFIX) + FormatKilobytes(sent);
        const QString receivedText = QString::fromUtf8(RECEIVED_PREFIX) + FormatKilobytes(received);
        // Posted, never waited for: the GUI thread may be joining this thread.
        QMetaObject::invokeMethod(
            dialog,
            [dialog, sentText, receivedText, received] {
                dialog->ui->lblOdeslano->setText(sentText);
                dialog->ui->lblPrijato->setText(receivedText);
                if (received != dialog->receivedBytes) {
                    dialog->receivedBytes = received;
                    dialog->receivedChangedMs = dialog->clock.elapsed();
                }
            },
            Qt::QueuedConnection);
        // A second, cut short when Stop asks the thread to end.
        std::unique_lock<std::mutex> lock(dialog->showBytesMutex);
        dialog->showBytesWake.wait_for(lock, std::chrono::seconds(1),
                                       [dialog] { return dialog->stopShowBytes.load(); });
    }
    return nullptr;
}

void MainDialog::writeLogFile(const QString& line)
{
    QFile file(logFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (!logFileWarned) {
            logFileWarned = true;
            appendEntry(QStringLiteral("Soubor logu %1 nelze otevřít pro zápis (%2): záznamy jsou jen zde.")
                            .arg(QFileInfo(logFileName).absoluteFilePath(), file.errorString()));
        }
        return;
    }
    file.write((line + QLatin1Char('\n')).toLatin1());
}
