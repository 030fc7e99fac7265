#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a Qt signal on the event loop. The handler only
// writes the signal number into a pipe (the one thing safe to do there); the
// event loop reads it and emits `terminationRequested`. One instance per process.
class SignalWatcher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SignalWatcher)

public:
    explicit SignalWatcher(QObject *parent = nullptr);
    ~SignalWatcher() override;

    // Installs the handlers; false (with lastComment) when that fails.
    bool install();
    QString lastComment() const { return m_lastComment; }

signals:
    void terminationRequested(int signalNumber);

private:
    void onPipeReadable();

    QSocketNotifier *m_notifier = nullptr;
    QString m_lastComment;
};
