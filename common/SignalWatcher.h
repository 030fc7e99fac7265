#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <csignal>

class QSocketNotifier;

// Turns termination signals (SIGINT and SIGTERM unless others are named) into a
// Qt signal on the event loop, so a program can finish its work and end in
// order. The handler only writes the signal number into a pipe, the one thing
// safe to do there; the event loop reads it and emits terminationRequested. A
// second signal ends the process at once by the signal's default action, so a
// stop that hangs can still be cut short. One instance per process.
class SignalWatcher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SignalWatcher)

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    // Installs the handlers; false (with lastComment) when that fails.
    bool install(const QList<int> &signalNumbers = {SIGINT, SIGTERM});
    QString lastComment() const { return m_lastComment; }

    // "SIGTERM", "SIGINT", "SIGHUP", or the number.
    static QString signalName(int signalNumber);

signals:
    void terminationRequested(int signalNumber);

private:
    void onPipeReadable();

    QSocketNotifier *m_notifier = nullptr;
    QList<int> m_signals;
    QString m_lastComment;
};
