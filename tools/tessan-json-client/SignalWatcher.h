#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP (a closed terminal or tmux window) into a Qt
// signal on the event loop, so the program can restore the terminal before it ends.
// The handler only writes the signal number into a pipe, the one thing safe to do
// there. One instance per process.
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
