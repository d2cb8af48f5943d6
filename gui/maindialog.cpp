#include "maindialog.h"

#include <time.h>

#include <QByteArray>
#include <QDate>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTime>

#include "aboutdialog.h"
#include "alsainfo.h"
#include "ui_maindialog.h"

namespace {
const char* const LOG_FILE_NAME = "TARVOVoIP.log";
const int MAX_LOG_LINES = 50;
const char* const TIME_FORMAT = "hh:mm:ss.zzz";
const char* const DATE_FORMAT = "dd.MM.yyyy";
const char* const STOPPED_STATUS = "Status: zastaveno";
const char* const THREAD_ERROR =
    "Nepodařilo se vytvořit vlákno pro zobrazovaní počtu odeslaných bajtů!!!";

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

MainDialog::MainDialog(QWidget* parent)
    : QDialog(parent),
      ui(new Ui_MainDialogClass),
      comm(nullptr),
      maxLogLines(MAX_LOG_LINES),
      stopShowBytes(false),
      showBytesThread()
{
    ui->setupUi(this);
    logFileName = QString::fromLatin1(LOG_FILE_NAME);
}

MainDialog::~MainDialog()
{
    if (comm)
        Stop();
    delete ui;
}

void MainDialog::LogLine(const char* line, int level)
{
    QMetaObject::invokeMethod(this, "on_LogLine", Qt::QueuedConnection,
                              Q_ARG(QString, QString::fromUtf8(line)), Q_ARG(qint32, level));
}

void MainDialog::StatusChanged(CCommunicatorStatus status)
{
    const SStatusTexts texts = StatusTexts(status);
    QMetaObject::invokeMethod(this, "on_StatusChanged", Qt::QueuedConnection,
                              Q_ARG(QString, texts.status), Q_ARG(QString, texts.status2),
                              Q_ARG(QString, texts.title), Q_ARG(QString, timeNow()));
}

void MainDialog::on_LogLine(QString line, qint32 logLevel)
{
    if (logLevel != 1)
        return;
    const QString entry = timeNow() + QStringLiteral(": ") + line;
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
    if (strStatus == QLatin1String(STOPPED_STATUS))
        logEnd();
}

void MainDialog::on_btnStartStop_clicked()
{
    if (comm)
        Stop();
    else
        Start();
}

void MainDialog::keyPressEvent(QKeyEvent* event)
{
    if (comm && event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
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
    logLines.clear();
    try {
        comm = new CCommunicator();
    } catch (const CException& e) {
        // The engine could not even be built (no supervision thread).
        QMessageBox::critical(this, QStringLiteral("Error"), QString::fromUtf8(e.text.c_str()),
                              QMessageBox::Ok);
        return;
    }
    logStart();

    const QByteArray address = ui->leIpAddr->text().toLatin1();
    const unsigned short port = ui->lePort->text().toUShort(nullptr, 10);
    const QByteArray playback = ui->leDevPlay->text().toLatin1();
    const QByteArray capture = ui->leDevCap->text().toLatin1();
    try {
        comm->Start(address.constData(), port, this, playback.constData(), capture.constData(),
                    false, *profile);
    } catch (const CException& e) {
        abandonCall(QString::fromUtf8(e.text.c_str()));
        return;
    }

    stopShowBytes = false;
    showBytesThread = pthread_t();
    if (pthread_create(&showBytesThread, nullptr, threadShowBytes, this) != 0) {
        abandonCall(QString::fromUtf8(THREAD_ERROR));
        return;
    }
    setRunning(true);
}

void MainDialog::Stop()
{
    stopShowBytes = true;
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
}

void MainDialog::setRunning(bool running)
{
    ui->leIpAddr->setEnabled(!running);
    ui->lePort->setEnabled(!running);
    ui->leDevCap->setEnabled(!running);
    ui->leDevPlay->setEnabled(!running);
    ui->btnStartStop->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    ui->btnInfo->setEnabled(running);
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
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write((line + QLatin1Char('\n')).toLatin1());
}

void* MainDialog::threadShowBytes(void* arg)
{
    MainDialog* dialog = static_cast<MainDialog*>(arg);
    while (!dialog->stopShowBytes) {
        const uint64_t sent = dialog->comm->GetTotalSendBytes();
        const uint64_t received = dialog->comm->GetTotalRecvBytes();
        const QString sentText = QStringLiteral("Odes. [KB]: ") + FormatKilobytes(sent);
        const QString receivedText = QStringLiteral("Přijato [KB]: ") + FormatKilobytes(received);
        // Posted, never waited for: the GUI thread may be joining this thread.
        QMetaObject::invokeMethod(
            dialog,
            [dialog, sentText, receivedText] {
                dialog->ui->lblOdeslano->setText(sentText);
                dialog->ui->lblPrijato->setText(receivedText);
            },
            Qt::QueuedConnection);
        const timespec second = {1, 0};
        nanosleep(&second, nullptr);
    }
    return nullptr;
}
