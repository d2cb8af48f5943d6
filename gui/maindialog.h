#ifndef MAINDIALOG_H
#define MAINDIALOG_H

#include <pthread.h>

#include <QDialog>
#include <functional>
#include <QString>
#include <QStringList>
#include <QStringListModel>
#include <QElapsedTimer>
#include <QPoint>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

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

// A pasted "address:port": the two parts, trimmed, when text holds one colon
// with one to five digits after it and something before it. Only a paste
// into the address field is split so; a text typed or set by the program
// goes through the address filter alone.
bool SplitAddressAndPort(const QString& text, QString& address, QString& port);

// The text without its diacritics (the log file's variant of a Czech text).
QString PlainText(const QString& text);

// How long the peer may stay silent during a call before the status says so,
// and how long a sound device must keep failing (with no pause longer than
// the quiet time) before the status names it.
constexpr int PEER_SILENT_MS = 5000;
constexpr int DEVICE_FAILING_MS = 2000;
constexpr int DEVICE_QUIET_MS = 3000;

// Where the dialog keeps its settings between runs (QSettings, native format,
// user scope): $XDG_CONFIG_HOME/TARVO/TARVOVoIPGui.conf.
extern const char* const SETTINGS_ORGANIZATION;
extern const char* const SETTINGS_APPLICATION;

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
    bool WantsLevel(int level) const override;
    void StatusChanged(CCommunicatorStatus status) override;

    // Where the call is: the engine's Start and Stop run on a thread of their
    // own, and the dialog waits for them in STARTING and STOPPING.
    enum class CallState { IDLE, STARTING, RUNNING, STOPPING };
    CallState State() const { return state; }

protected:
    // Closing the window during a call stops the call first: the window stays
    // until the call has ended and its end is logged, then closes.
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void showEvent(QShowEvent* event) override;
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
    // Runs work on the call thread; done runs in the GUI thread afterwards.
    void runOffThread(std::function<void()> work);
    void startFinished(bool ok, int code, QString text);
    void stopFinished();
    // The engine's Start ended after a Stop or a close asked to cancel it.
    void cancelStart();
    // A close asked for while a call runs, starts or stops.
    void requestClose();
    // Ends the call in whatever state it is: a Start in progress is
    // cancelled, a running call stopped; nothing while idle or stopping.
    void endCall();
    void loadSettings();
    void saveSettings();
    // The status line's hint about a failing call (peer silent, a device that
    // keeps failing), looked at every half second while a call runs.
    void updateHint();
    QString deviceHint(qint64 now) const;
    void noteEngineLine(const QString& line);
    const SProfile* profile = &PROFILE_STANDARD;
    bool echoCancel = false;
    std::unique_ptr<SSecureKey> secureKey;
    void Start();
    void Stop();
    // The fields as the engine takes them; false, with a box saying which
    // field is wrong and why, when one is not.
    bool checkFields(QByteArray& address, unsigned short& port);
    // The look of STARTING and STOPPING: the fields disabled and the state in
    // the status line and the title. While starting the button stops (cancels)
    // the call; while stopping it is disabled.
    void beginBusy(bool stopping);
    // One Czech line after the engine's text naming what to look at.
    QString explainEngineError(int code) const;
    // The form's places while every text fits them with the dialog's font;
    // otherwise the widgets are laid out to their content. Either way the
    // window has a fixed size.
    void fitToFont();
    void logStart();
    void logEnd();
    // Drops the oldest on-screen entry when the list is full, then appends;
    // the view follows the new entry while it was scrolled to the bottom.
    void appendEntry(const QString& entry);
    // Shows logLines in listView afresh (at the start of a call).
    void showLog();
    // Appends one line to the log file. The first time in a call that the file
    // cannot be opened, one entry in the on-screen log says so and where.
    void writeLogFile(const QString& line);
    // Abandons a call whose start failed: the engine is stopped and deleted.
    void abandonCall(const QString& message);
    void setRunning(bool running);
    void stopCounterThread();

    static void* threadShowBytes(void* arg);

    Ui_MainDialogClass* ui;
    CCommunicator* comm;
    int maxLogLines;
    QString logFileName;
    // The shown log, its model and the log file belong to the GUI thread:
    // the engine's threads reach them only through queued calls (LogLine,
    // StatusChanged), so they need no lock.
    QStringList logLines;
    QStringListModel logModel;
    std::atomic<bool> stopShowBytes;
    pthread_t showBytesThread;

    // Wakes the counter thread from its one-second sleep when it is to end.
    std::mutex showBytesMutex;
    std::condition_variable showBytesWake;
    // Taken around stamping and posting a notification, so that the entries
    // reach the log in the order of their time stamps.
    std::mutex notifyMutex;
    bool refocusButton;   // the focus was in what beginBusy disabled
    bool logFileWarned;

    CallState state = CallState::IDLE;
    std::thread callThread;        // runs the engine's Start or Stop
    bool callThreadStops = false;  // ... Stop, and deletes the engine
    bool cancelRequested = false;  // Stop pressed while the call was starting
    bool closeRequested = false;   // the window is to close once the call ended
    bool destroying = false;
    bool counterRunning = false;
    QElapsedTimer lastClick;       // the last Start/Stop click that counted
    bool shownBefore = false;

    // What the hints look at (GUI thread only).
    QTimer hintTimer;
    QString shownStatus;           // the engine's last status text
    QString shownHint;             // the hint shown instead, if any
    uint64_t receivedBytes = 0;
    qint64 receivedChangedMs = 0;  // when the call started or last heard the peer
    struct SFailures {
        qint64 firstMs = -1;
        qint64 lastMs = -1;
        QString text;
    } playbackFailures, captureFailures;
    QElapsedTimer clock;
};

#endif
