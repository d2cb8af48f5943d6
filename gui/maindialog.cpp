#include "maindialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QByteArray>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QMutexLocker>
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

// Drops every input event while it is installed on the application.
class InputDropper : public QObject {
public:
    explicit InputDropper(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            return true;
        default:
            return false;
        }
    }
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

MainDialog::MainDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_MainDialogClass),
      comm(nullptr),
      maxLogLines(MAX_LOG_LINES),
      stopShowBytes(false),
      showBytesThread(),
      busy(false),
      refocusButton(false),
      inputDropper(new InputDropper(this)),
      logFileWarned(false)
{
    ui->setupUi(this);
    logFileName = QString::fromLatin1(LOG_FILE_NAME);
    fitToFont();
}

MainDialog::~MainDialog()
{
    if (comm)
        Stop();
    delete ui;
}

// Both kinds of notification are stamped when they are made, and stamped
// and posted under one lock: the queue then holds them in the order of their
// stamps, whichever threads made them.
void MainDialog::LogLine(const char* line, int level)
{
    // Only level-1 lines are shown and written: the per-block diagnostics
    // are dropped here, on the engine's audio threads, before a string or a
    // queued call is allocated for them.
    if (level != 1)
        return;
    const QString text = QString::fromUtf8(line);
    std::lock_guard<std::mutex> lock(notifyMutex);
    QMetaObject::invokeMethod(this, "on_LogLine", Qt::QueuedConnection, Q_ARG(QString, text),
                              Q_ARG(qint32, level), Q_ARG(QString, timeNow()));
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
    QMutexLocker lock(&logMutex);
    appendEntry(entry);
    showLog(true);
    writeLogFile(entry);
}

void MainDialog::on_StatusChanged(QString strStatus, QString strStatus2, QString strTitle,
                                  QString strNow)
{
    QMutexLocker lock(&logMutex);
    ui->lblStatus->setText(strStatus);
    appendEntry(strNow + QStringLiteral(": ") + strStatus);
    showLog(true);
    setWindowTitle(strTitle);
    writeLogFile(strNow + QStringLiteral(": ") + strStatus2);
    if (strStatus == StatusTexts(STATUS_STOPPED).status)
        logEnd();
}

void MainDialog::on_btnStartStop_clicked()
{
    if (busy)
        return;
    if (comm) {
        beginBusy(true);
        Stop();
        endBusy();
    } else {
        Start();
    }
}

void MainDialog::on_leIpAddr_returnPressed()
{
    if (!comm && !busy)
        Start();
}

void MainDialog::on_lePort_returnPressed()
{
    if (!comm && !busy)
        Start();
}

void MainDialog::beginBusy(bool stopping)
{
    busy = true;
    // Disabling the focused widget moves the focus on to the next enabled
    // one ("O Programu"); setRunning gives it to the button instead.
    QWidget* focused = focusWidget();
    refocusButton = focused == ui->btnStartStop || focused == ui->btnInfo ||
                    qobject_cast<QLineEdit*>(focused) != nullptr;
    qApp->installEventFilter(inputDropper);
    for (QWidget* w : std::initializer_list<QWidget*>{ui->btnStartStop, ui->btnInfo, ui->leIpAddr,
                                                      ui->lePort, ui->leDevPlay, ui->leDevCap})
        w->setEnabled(false);
    const SStatusTexts texts = StatusTexts(stopping ? STATUS_CLOSING : STATUS_INIT);
    ui->lblStatus->setText(texts.status);
    setWindowTitle(texts.title);
    // Painted now: the event loop does not run until the call is done.
    repaint();
}

void MainDialog::endBusy()
{
    // What the window system queued meanwhile is delivered now, to the
    // dropper; the engine's queued notifications are handled on the way.
    QCoreApplication::processEvents();
    qApp->removeEventFilter(inputDropper);
    busy = false;
}

void MainDialog::keyPressEvent(QKeyEvent* event)
{
    if (comm && event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MainDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitToFont();
}

void MainDialog::fitToFont()
{
    QStringList statuses;
    for (CCommunicatorStatus s : {STATUS_STOPPED, STATUS_INIT, STATUS_READY, STATUS_ESTABLISHED,
                                  STATUS_CLOSING})
        statuses << StatusTexts(s).status;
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
    // Room for the widest texts the fields and the status lines take.
    const QFontMetrics metrics(font());
    const int addressWidth = metrics.horizontalAdvance(QLatin1String(WIDEST_ADDRESS)) + 12;
    ui->leIpAddr->setMinimumWidth(addressWidth);
    // Device names scroll in their fields like long addresses would.
    ui->leDevPlay->setMaximumWidth(addressWidth + metrics.averageCharWidth() * 2);
    ui->leDevCap->setMaximumWidth(addressWidth + metrics.averageCharWidth() * 2);
    ui->lePort->setMinimumWidth(metrics.horizontalAdvance(QLatin1String(WIDEST_PORT)) + 12);
    ui->lePort->setMaximumWidth(metrics.horizontalAdvance(QLatin1String(WIDEST_PORT)) * 2);
    auto widest = [&metrics](const QStringList& texts) {
        int w = 0;
        for (const QString& t : texts)
            w = qMax(w, metrics.horizontalAdvance(t));
        return w;
    };
    ui->lblStatus->setMinimumWidth(widest(statuses));
    ui->lblOdeslano->setMinimumWidth(widest(sent));
    ui->lblPrijato->setMinimumWidth(widest(received));
    // About the form's share of the window for the log: eight lines.
    ui->listView->setMinimumHeight(metrics.lineSpacing() * 8 + 6);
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
    if (!comm)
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
    beginBusy(false);
    logLines.clear();
    logFileWarned = false;
    try {
        comm = new CCommunicator();
        if (secureKey)
            comm->SetSecureKey(secureKey.get());
    } catch (const CException& e) {
        // The engine could not even be built (no supervision thread).
        const QString hint = explainEngineError(e.code);
        endBusy();
        setRunning(false);
        // No engine, so no status comes to replace the one shown by beginBusy.
        const SStatusTexts stopped = StatusTexts(STATUS_STOPPED);
        ui->lblStatus->setText(stopped.status);
        setWindowTitle(stopped.title);
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QString::fromUtf8(e.text.c_str()) + QLatin1Char('\n') + hint,
                              QMessageBox::Ok);
        return;
    }
    logStart();

    const QByteArray playback = ui->leDevPlay->text().toLatin1();
    const QByteArray capture = ui->leDevCap->text().toLatin1();
    try {
        comm->Start(address.constData(), port, this, playback.constData(), capture.constData(),
                    false, *profile, echoCancel);
    } catch (const CException& e) {
        QString message = QString::fromUtf8(e.text.c_str());
        const QString hint = explainEngineError(e.code);
        if (!hint.isEmpty())
            message += QLatin1Char('\n') + hint;
        endBusy();
        abandonCall(message);
        return;
    }

    stopShowBytes = false;
    showBytesThread = pthread_t();
    if (pthread_create(&showBytesThread, nullptr, threadShowBytes, this) != 0) {
        endBusy();
        abandonCall(QString::fromUtf8(THREAD_ERROR));
        return;
    }
    pthread_setname_np(showBytesThread, COUNTER_THREAD_NAME);
    endBusy();
    setRunning(true);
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

void MainDialog::Stop()
{
    {
        std::lock_guard<std::mutex> lock(showBytesMutex);
        stopShowBytes = true;
    }
    showBytesWake.notify_all();
    pthread_join(showBytesThread, nullptr);
    comm->Stop();
    delete comm;
    comm = nullptr;
    setRunning(false);
}

void MainDialog::abandonCall(const QString& message)
{
    QMessageBox::critical(this, QStringLiteral("Error"), message, QMessageBox::Ok);
    comm->Stop();
    delete comm;
    comm = nullptr;
    logEnd();
    setRunning(false);
}

void MainDialog::setRunning(bool running)
{
    ui->leIpAddr->setEnabled(!running);
    ui->lePort->setEnabled(!running);
    ui->leDevCap->setEnabled(!running);
    ui->leDevPlay->setEnabled(!running);
    ui->btnStartStop->setEnabled(true);
    ui->btnStartStop->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    ui->btnInfo->setEnabled(running);
    if (refocusButton) {
        refocusButton = false;
        ui->btnStartStop->setFocus();
    }
}

void MainDialog::logStart()
{
    const QString date = dateToday();
    logLines.append(QStringLiteral("Začátek logu ") + date);
    showLog(false);
    writeLogFile(QStringLiteral("Zacatek logu ") + date);
}

void MainDialog::logEnd()
{
    const QString entry = QStringLiteral("Konec logu ") + dateToday();
    appendEntry(entry);
    showLog(true);
    writeLogFile(entry);
}

void MainDialog::appendEntry(const QString& entry)
{
    if (logLines.size() >= maxLogLines)
        logLines.removeFirst();
    logLines.append(entry);
}

void MainDialog::showLog(bool scroll)
{
    logModel.setStringList(logLines);
    ui->listView->setModel(&logModel);
    if (scroll)
        ui->listView->scrollToBottom();
}

void MainDialog::writeLogFile(const QString& line)
{
    QFile file(logFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (!logFileWarned) {
            logFileWarned = true;
            appendEntry(QStringLiteral("Soubor logu %1 nelze otevřít pro zápis (%2): záznamy jsou jen zde.")
                            .arg(QFileInfo(logFileName).absoluteFilePath(), file.errorString()));
            showLog(true);
        }
        return;
    }
    file.write((line + QLatin1Char('\n')).toLatin1());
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
            [dialog, sentText, receivedText] {
                dialog->ui->lblOdeslano->setText(sentText);
                dialog->ui->lblPrijato->setText(receivedText);
            },
            Qt::QueuedConnection);
        // A second, cut short when Stop asks the thread to end.
        std::unique_lock<std::mutex> lock(dialog->showBytesMutex);
        dialog->showBytesWake.wait_for(lock, std::chrono::seconds(1),
                                       [dialog] { return dialog->stopShowBytes.load(); });
    }
    return nullptr;
}
