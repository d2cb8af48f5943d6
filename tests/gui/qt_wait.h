#ifndef QT_WAIT_H
#define QT_WAIT_H

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>

// Runs the event loop until done holds or ms milliseconds pass; returns
// done(). With a done that never holds, it lets the loop run for ms.
inline bool QtWaitUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

#endif
