#pragma once

#include "AddressAllowList.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class BoundedSender;
class HttpRequestHead;
class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

// The adapter's web view: serves the page and its assets (compiled in as Qt
// resources) over HTTP, and upgrades "/ws" to a WebSocket that carries every
// document the adapter sends to its UDP listeners, the last STATE first. What a
// browser sends on it is a command document, taken like a UDP one when commands
// are allowed and the browser's address passes the UDP allow-list.
class WebViewServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(WebViewServer)

public:
    // A client that has not sent a whole request head by then is cut off.
    static constexpr int s_defaultHeadTimeoutMs = 5000;
    // A browser that does not take an answer within this is cut off.
    static constexpr int s_answerTimeoutMs = 10000;
    // Connections still sending their request heads; more are closed at once.
    static constexpr int s_maxPendingHeads = 32;
    // Unsent bytes a browser may hold: about a minute of frames with a few
    // vehicles, several seconds with 64.
    static constexpr qint64 s_defaultClientBacklog = 1024 * 1024;
    static constexpr qint64 s_defaultTotalBacklog = 16 * 1024 * 1024;
    // The largest datagram the UDP port takes; a command is far smaller.
    static constexpr qint64 s_maxCommandSize = 65507;

    explicit WebViewServer(QObject *parent = nullptr);
    ~WebViewServer() override;

    // The "web_view" member of the adapter's configuration. True when it is
    // usable; `effective` then holds address, port and allow_commands, or
    // nothing when there is to be no web view (no member, or no port).
    static bool checkConfiguration(const QJsonValue &config, QJsonObject *effective);

    // Listens with settings that checkConfiguration() gave; false (and an Error line) when it cannot.
    bool start(const QJsonObject &settings);
    // Browsers whose commands are taken, when commands are allowed; empty allows all.
    void setAllowedClients(const AddressAllowList &allowedClients);

    void setHeadTimeout(int ms) { m_headTimeoutMs = ms; }
    void setBacklogLimits(qint64 clientLimit, qint64 totalLimit);

    quint16 serverPort() const;
    int clientCount() const { return m_clients.size(); }

signals:
    // A command document from a browser that may send commands.
    void commandReceived(const QByteArray &document);

public slots:
    // One document for every browser; a STATE document is also kept for those that come later.
    void sendDocument(const QByteArray &document);

private:
    enum Commands { CommandsAllowed, CommandsOff, CommandsRefused };

    void onNewConnection();
    void doReadHead(QTcpSocket *socket);
    void doRoute(QTcpSocket *socket, const HttpRequestHead &head);
    void doAnswer(QTcpSocket *socket, const QByteArray &status, const QByteArray &contentType, const QByteArray &body,
                  const QByteArray &extraHeaders = QByteArray());
    void doUpgrade(QTcpSocket *socket);
    void doForgetHead(QTcpSocket *socket);
    void onNewWebSocket();
    void onClientMessage(QWebSocket *client, const QByteArray &message);
    void onClientDisconnected(QWebSocket *client);
    Commands doCommandsFor(const QWebSocket *client) const;
    void doSendTo(QWebSocket *client, const QByteArray &document);
    static bool doIsSameOrigin(const HttpRequestHead &head);

    QTcpServer *m_tcpServer = nullptr;
    QWebSocketServer *m_webSocketServer = nullptr;
    BoundedSender *m_fanOut = nullptr;
    QSet<QTcpSocket *> m_pendingHeads;
    bool m_tooManyHeadsLogged = false;
    QList<QWebSocket *> m_clients;
    QSet<QWebSocket *> m_refusalLogged;
    QByteArray m_lastState;
    bool m_allowCommands = false;
    AddressAllowList m_allowedClients;
    int m_headTimeoutMs = s_defaultHeadTimeoutMs;
    // Path -> (content type, body), read from the resources once.
    QHash<QByteArray, QPair<QByteArray, QByteArray>> m_files;
};
