#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class QWebSocket;
class QWebSocketServer;

// Stands in for the radar server on loopback: accepts WebSocket clients,
// records the radar commands (binary messages) and text messages they send,
// answers each command with the next prepared reply, and sends radar data and
// text messages to every client.
class FakeTessanServer : public QObject
{
    Q_OBJECT

public:
    explicit FakeTessanServer(QObject *parent = nullptr);
    ~FakeTessanServer() override;

    // Listens on 127.0.0.1; port 0 takes a free one. Listening again after stop()
    // on port() brings the same server back.
    bool listen(quint16 port = 0);
    // Closes every client connection and stops listening.
    void stop();
    quint16 port() const { return m_port; }
    QUrl url() const;
    int clientCount() const { return m_clients.size(); }
    int connectionCount() const { return m_connectionCount; }

    // Commands are answered in order with these replies, then with the default
    // reply (none when empty).
    void setCommandReplies(const QList<QByteArray> &replies) { m_replies = replies; }
    void setDefaultCommandReply(const QByteArray &reply) { m_defaultReply = reply; }

    QList<QByteArray> commands() const { return m_commands; }
    QList<QString> texts() const { return m_texts; }

    void sendBinary(const QByteArray &data);
    void sendText(const QString &text);

private:
    void onNewConnection();

    QWebSocketServer *m_server;
    QList<QWebSocket *> m_clients;
    quint16 m_port = 0;
    int m_connectionCount = 0;
    QList<QByteArray> m_replies;
    QByteArray m_defaultReply;
    QList<QByteArray> m_commands;
    QList<QString> m_texts;
};
