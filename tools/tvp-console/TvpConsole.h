#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

// A small command-line client for the port server: sends the given JSON
// commands one after the other (each waits for its answer), optionally writes
// bytes to the line, then prints the stamped line data it receives.
class TvpConsole : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TvpConsole)

public:
    struct Options
    {
        QUrl url;
        QList<QJsonObject> commands;
        QByteArray sendData;   // written to the line after the commands
        int frames = 0;        // line data frames to print before quitting; 0 = run until the time limit
        int timeoutMs = 10000; // overall time limit; 0 = none
    };

    explicit TvpConsole(const Options &options, QObject *parent = nullptr);

    void start();

signals:
    void done(int exitCode);

private:
    void onConnected();
    void onDisconnected();
    void onTextReceived(const QString &text);
    void onBinaryReceived(const QByteArray &data);
    void doSendNextCommand();
    void doFinish(int exitCode);

    Options m_options;
    QWebSocket m_socket;
    QTimer m_deadline;
    int m_nextCommand = 0;
    int m_awaitedCommand = -1000;
    int m_framesSeen = 0;
    bool m_finished = false;
};
