#ifndef GUI_TEST_UTIL_H
#define GUI_TEST_UTIL_H

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QAbstractItemModel>
#include <QFile>
#include <QSettings>
#include <QListView>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "maindialog.h"
#include "qt_wait.h"

// Widget of the given kind and object name below `root`; fails the test if
// there is none.
template <class T>
T* Child(QObject* root, const char* name)
{
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << "no widget " << name;
    return w;
}

// Runs the event loop until `done` holds or `seconds` pass; returns `done()`.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 10)
{
    return QtWaitUntil(done, seconds * 1000);
}

// Fails the running test when a modal window stays open longer than
// `seconds` (one that no test handles: an unexpected error box), and closes
// it, so that the binary goes on instead of waiting in it until its time
// limit. The failure names the window's title and text.
class UnexpectedModalGuard {
public:
    explicit UnexpectedModalGuard(int seconds) : limitMs(seconds * 1000)
    {
        timer.setInterval(250);
        QObject::connect(&timer, &QTimer::timeout, [this] { Check(); });
        timer.start();
    }
    void SetLimitSeconds(int seconds) { limitMs = seconds * 1000; }

private:
    void Check()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != seen) {
            seen = modal;
            since.start();
            return;
        }
        if (!modal || since.elapsed() < limitMs)
            return;
        QString text;
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            text = box->text();
        ADD_FAILURE() << "a modal window stayed open for " << limitMs / 1000 << " s: \""
                      << modal->windowTitle().toStdString() << "\" " << text.toStdString();
        seen = nullptr;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }

    QTimer timer;
    QPointer<QWidget> seen;
    QElapsedTimer since;
    int limitMs;
};

// The guard of the running binary (made in its main).
UnexpectedModalGuard& ModalGuard();

// Handles the next modal dialog of kind T once it is shown: `handle` gets it
// (and closes it). Polls from the event loop, so it also works while a nested
// modal loop runs.
template <class T>
void HandleModalLater(std::function<void(T*)> handle)
{
    QTimer* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, handle] {
        T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        handle(dialog);
    });
    timer->start();
}

// The lines of a text file, without the final empty piece after the last
// line feed; empty when the file is missing.
inline QStringList FileLines(const QString& name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The entries of the dialog's on-screen log, oldest first.
inline QStringList ScreenLog(QWidget* dialog)
{
    QStringList out;
    QListView* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    if (!view || !view->model())
        return out;
    QAbstractItemModel* m = view->model();
    for (int r = 0; r < m->rowCount(); ++r)
        out << m->index(r, 0).data().toString();
    return out;
}

// Forgets the dialog's kept settings: the next dialog opens as on a first run.
inline void ClearSettings()
{
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(SETTINGS_ORGANIZATION),
              QString::fromLatin1(SETTINGS_APPLICATION))
        .clear();
}

// The GUI's log file, relative to the working directory.
inline const QString kLogFile = QStringLiteral("TARVOVoIP.log");

#endif
