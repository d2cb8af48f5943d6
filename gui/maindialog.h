#ifndef MAINDIALOG_H
#define MAINDIALOG_H

#include <pthread.h>

#include <QDialog>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QStringListModel>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cabslogger.h"
#include "ccommunicator.h"

class Ui_MainDialogClass;

// The three texts that show one engine state: the status label and the
// on-screen log, the log file (no diacritics), the window title.
struct SStatusTexts {
    QString status;
    QString status2;
    QString title;
};
SStatusTexts StatusTexts(CCommunicatorStatus status);

// Address field rule: digits and dots only, a dot only after a digit, at most
// three digits in a row, no three-digit group above 255, no trailing fourth
// dot. One pass; corrections of the first three kinds stop the pass after one.
// A digit is one of 0-9 throughout.
QString FilterIpAddr(const QString& text);
// Port field rule: digits (0-9) only.
QString FilterPort(const QString& text);
// The most characters the address and port fields keep, applied to the
// filtered text (the fields themselves are not limited, so that a paste
// reaches the filter whole).
constexpr int IP_ADDR_MAX_LENGTH = 15;
constexpr int PORT_MAX_LENGTH = 5;
// A byte count as the counter labels show it: kilobytes, 3 significant digits.
QString FormatKilobytes(uint64_t bytes);

// What is wrong with the text of a field, in Czech, for the box shown before
// a call starts; empty when the text is good. The address is four decimal
// groups 0-255 (common/ipv4addr.h), the port a number 1-65535.
QString IpAddrProblem(const QString& text);
QString PortProblem(const QString& text);

// The desktop program's main dialog: call settings, start/stop, and the
// engine's observer (log view, log file, status line, transfer counters).
class MainDialog : public QDialog, public CAbsLogger {
    Q_OBJECT
public:
    explicit MainDialog(QWidget* parent = nullptr);
    ~MainDialog() override;
    // The latency profile of the calls started from now on (the standard one
    // unless set).
    void SetProfile(const SProfile& p) { profile = &p; }
    // Echo control for the calls started from now on (off unless set).
    void SetEchoCancel(bool on) { echoCancel = on; }
    // Secure calls under this shared key from now on (plain unless set).
    void SetSecureKey(const SSecureKey& key) { secureKey.reset(new SSecureKey(key)); }

    // CAbsLogger, callable from any thread: both post a queued slot call.
    void LogLine(const char* line, int level) override;
    void StatusChanged(CCommunicatorStatus status) override;

protected:
    // Esc during a call is ignored: it would reject the dialog and so end the
    // program and the call. Closing the window still does. Enter never
    // reaches a button (none is a default button); it starts a call only from
    // the address and port fields.
    void keyPressEvent(QKeyEvent* event) override;
    // A new font lays the form out again (see fitToFont).
    void changeEvent(QEvent* event) override;

private slots:
    void on_LogLine(QString line, qint32 logLevel, QString strNow);
    void on_StatusChanged(QString strStatus, QString strStatus2, QString strTitle, QString strNow);
    void on_btnStartStop_clicked();
    void on_leIpAddr_textChanged(QString newstr);
    void on_lePort_textChanged(QString newstr);
    void on_leIpAddr_returnPressed();
    void on_lePort_returnPressed();
    void on_btnInfo_clicked();
    void on_btnOprogramu_clicked();

private:
    const SProfile* profile = &PROFILE_STANDARD;
    bool echoCancel = false;
    std::unique_ptr<SSecureKey> secureKey;
    void Start();
    void Stop();
    // The fields as the engine takes them; false, with a box saying which
    // field is wrong and why, when one is not.
    bool checkFields(QByteArray& address, unsigned short& port);
    // Start and Stop run in the GUI thread and hold it. For that time the
    // button and the fields are disabled and the window shows what is
    // happening (painted at once); input that arrives meanwhile is dropped
    // when it is over, not replayed on the new state.
    void beginBusy(bool stopping);
    void endBusy();
    // One Czech line after the engine's text naming what to look at.
    QString explainEngineError(int code) const;
    // The form's places while every text fits them with the dialog's font;
    // otherwise the widgets are laid out to their content. Either way the
    // window has a fixed size.
    void fitToFont();
    void logStart();
    void logEnd();
    // Drops the oldest on-screen entry when the list is full, then appends.
    void appendEntry(const QString& entry);
    // Shows logLines in listView, optionally scrolled to the newest entry.
    void showLog(bool scroll);
    // Appends one line to the log file. The first time in a call that the file
    // cannot be opened, one entry in the on-screen log says so and where.
    void writeLogFile(const QString& line);
    // Abandons a call whose start failed: the engine is stopped and deleted.
    void abandonCall(const QString& message);
    void setRunning(bool running);

    static void* threadShowBytes(void* arg);

    Ui_MainDialogClass* ui;
    CCommunicator* comm;
    int maxLogLines;
    QString logFileName;
    QStringList logLines;
    QStringListModel logModel;
    QMutex logMutex;
    std::atomic<bool> stopShowBytes;
    pthread_t showBytesThread;

    // Wakes the counter thread from its one-second sleep when it is to end.
    std::mutex showBytesMutex;
    std::condition_variable showBytesWake;
    // Taken around stamping and posting a notification, so that the entries
    // reach the log in the order of their time stamps.
    std::mutex notifyMutex;
    bool busy;
    bool refocusButton;   // the focus was in what beginBusy disabled
    QObject* inputDropper;
    bool logFileWarned;
};

#endif
