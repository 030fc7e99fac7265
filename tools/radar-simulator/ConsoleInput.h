#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Reads command lines from standard input without blocking the event loop.
class ConsoleInput : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ConsoleInput)

public:
    explicit ConsoleInput(QObject *parent = nullptr);

    // Starts watching standard input; false when there is none.
    bool start();
    // Standard input is a terminal, so its end is the user's Ctrl-D.
    bool isInteractive() const { return m_interactive; }

signals:
    void lineReceived(const QString &line);
    void endOfInput();

private:
    void onReadable();
    void doStop();

    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_pending;
    bool m_interactive = false;
};
