#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class BoundedSender;
class LowDelayListener;
class QWebSocket;
class QWebSocketServer;

// The WebSocket server of the radar server's clients. Radar messages go out as
// binary messages, clients' binary messages come in as radar commands, and text
// messages carry JSON commands (server state, radar protocol change) and the
// server's state and protocol announcements. A client id, as seen by the rest of
// the server, is the address of the client's connection; null means all clients.
class TessanClientServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanClientServer)

public:
    explicit TessanClientServer(QObject *parent = nullptr);
    ~TessanClientServer() override;

    // The checks of start() without listening; `effective` receives the settings start() would use.
    static bool checkConfiguration(const QJsonObject &configuration, QJsonObject *effective = nullptr);

    bool start(const QJsonObject &configuration);
    void finish();

    // Port actually listened on; 0 while not started.
    quint16 serverPort() const;
    int clientCount() const;
    // Per client and for all clients together; the defaults are BoundedSender's.
    void setBacklogLimits(qint64 clientLimit, qint64 totalLimit);

signals:
    void changeProtocol(int versionId);
    void sendDataToDevice(const QByteArray &message, void *clientId);

public slots:
    void onServerStateChanged(int state, const QString &tvpsUrl, const QString &portName);
    void onChangeProtocolResult(int protocol, bool result);
    void handleDataFromDevice(const QByteArray &message, void *clientId);

private slots:
    void onNewClientConnected();
    void onClientDisconnected();
    void onClientTextReceived(const QString &text);
    void onClientDataReceived(const QByteArray &data);

private:
    bool doCheckClient(QWebSocket *client) const;
    bool doSendJsonToClient(QWebSocket *client, const QJsonObject &object);
    bool doSendDataToClient(QWebSocket *client, const QByteArray &data);
    bool doSendDataMessage(bool toAll, QWebSocket *client, const QByteArray &data);
    static void doFillJsonBasicFields(QJsonObject &object, int command, int result, const QString &comment);
    bool doSendJsonResponse(bool toAll, QWebSocket *client, int command, int result, const QString &comment,
                            const QJsonObject &fields = QJsonObject());
    void doHandleWrongJsonCmd(QWebSocket *client);
    void doHandleGetServerStateCmd(QWebSocket *client);
    void doHandleChangeProtocolCmd(QWebSocket *client, const QJsonObject &request);
    bool doSendSrvStateResponse(bool toAll, QWebSocket *client, int state, const QString &tvpsUrl,
                                const QString &portName);
    bool doSendProtocolResponse(bool toAll, QWebSocket *client, int version, bool afterChange,
                                bool changeSucceeded);
    static QString doDescribeClient(const QWebSocket *client);

    BoundedSender *m_fanOut;
    QWebSocketServer *m_server = nullptr;
    LowDelayListener *m_listener = nullptr;
    QList<QWebSocket *> m_clients;
    int m_protocolVersion = -1;
    QString m_tvpsUrl;
    QString m_portName;
    int m_serverState = -1;
};
