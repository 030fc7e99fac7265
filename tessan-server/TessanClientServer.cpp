#include "TessanClientServer.h"
#include "JsonText.h"
#include "RtvpProtocol.h"
#include "config_check.h"
#include "log.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

#include "LowDelayListener.h"

using namespace rtvp;

namespace {

const QString s_keyWebsocketPort = QStringLiteral("websocket_port");
const QString s_pathWebsocketPort = QStringLiteral("client_server.websocket_port");

// Commands and text commands are a few bytes; anything far larger is not a client of ours.
constexpr quint64 s_maxIncomingMessageSize = 64 * 1024;

} // namespace

TessanClientServer::TessanClientServer(QObject *parent)
    : QObject(parent)
{
}

TessanClientServer::~TessanClientServer()
{
    finish();
}

bool TessanClientServer::checkConfiguration(const QJsonObject &configuration, QJsonObject *effective)
{
    // The port is cut to 16 bits: 65536 counts as 0 and is refused, 65537 becomes 1.
    const QJsonValue value = configuration.value(s_keyWebsocketPort);
    const quint16 port = quint16(value.toInt(0));
    const QString expected = QStringLiteral("a port number from 1 to 65535");
    if (configuration.isEmpty() || !configuration.contains(s_keyWebsocketPort) || port == 0) {
        config_check::refuse(s_pathWebsocketPort, value, expected);
        logCritical(QStringLiteral("Client Server's configuration is wrong or incomplete. Aborting."));
        return false;
    }
    if (value.toInt() != port)
        config_check::tolerate(s_pathWebsocketPort, value, expected, QStringLiteral("using port %1").arg(port));
    if (effective)
        *effective = QJsonObject{{s_keyWebsocketPort, port}};
    return true;
}

bool TessanClientServer::start(const QJsonObject &configuration)
{
    if (m_server)
        return false;

    QJsonObject effective;
    if (!checkConfiguration(configuration, &effective))
        return false;
    const quint16 port = quint16(effective.value(s_keyWebsocketPort).toInt());

    logInfo(QStringLiteral("Starting Client Server on websocket port %1...").arg(highlight(port)));

    m_server = new QWebSocketServer(QStringLiteral("VELK_Tessan_%1").arg(port), QWebSocketServer::NonSecureMode, this);
    connect(m_server, &QWebSocketServer::newConnection, this, &TessanClientServer::onNewClientConnected);
    m_listener = new LowDelayListener(m_server, this);

    if (!m_listener->listen(QHostAddress::Any, port) || m_listener->serverPort() != port) {
        logWarning(QStringLiteral("Unable to listen on websocket port %1: %2.").arg(highlight(port), m_listener->errorString()));
        delete m_listener;
        m_listener = nullptr;
        delete m_server;
        m_server = nullptr;
        logCritical(QStringLiteral("Websocket port is occupied or general failure."));
        return false;
    }
    logInfo(QStringLiteral("Done."));
    return true;
}

void TessanClientServer::finish()
{
    for (QWebSocket *client : qAsConst(m_clients)) {
        disconnect(client, nullptr, this, nullptr);
        client->deleteLater();
    }
    m_clients.clear();

    if (m_server) {
        disconnect(m_server, nullptr, this, nullptr);
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
        logInfo(QStringLiteral("VELK Tessan Client Server stopped."));
    }
}

quint16 TessanClientServer::serverPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

int TessanClientServer::clientCount() const
{
    return m_clients.size();
}

void TessanClientServer::onServerStateChanged(int state, const QString &tvpsUrl, const QString &portName)
{
    m_serverState = state;
    m_tvpsUrl = tvpsUrl;
    m_portName = portName;
    doSendSrvStateResponse(true, nullptr, m_serverState, m_tvpsUrl, m_portName);
}

void TessanClientServer::onChangeProtocolResult(int protocol, bool result)
{
    if (result)
        m_protocolVersion = protocol;
    doSendProtocolResponse(true, nullptr, m_protocolVersion, true, result);
}

void TessanClientServer::handleDataFromDevice(const QByteArray &message, void *clientId)
{
    doSendDataMessage(clientId == nullptr, static_cast<QWebSocket *>(clientId), message);
}

void TessanClientServer::onNewClientConnected()
{
    while (m_server && m_server->hasPendingConnections()) {
        QWebSocket *client = m_server->nextPendingConnection();
        if (!client)
            break;
        if (m_clients.contains(client))
            continue;

        // Accepted connections come without a parent; this server owns them.
        client->setParent(this);
        client->setMaxAllowedIncomingMessageSize(s_maxIncomingMessageSize);
        connect(client, &QWebSocket::disconnected, this, &TessanClientServer::onClientDisconnected);
        connect(client, &QWebSocket::textMessageReceived, this, &TessanClientServer::onClientTextReceived);
        connect(client, &QWebSocket::binaryMessageReceived, this, &TessanClientServer::onClientDataReceived);
        m_clients.append(client);

        doSendProtocolResponse(false, client, m_protocolVersion, false, false);
        doSendSrvStateResponse(false, client, m_serverState, m_tvpsUrl, m_portName);
        logInfo(QStringLiteral("New client %1 connected.").arg(doDescribeClient(client)));
    }
}

void TessanClientServer::onClientDisconnected()
{
    auto *client = qobject_cast<QWebSocket *>(sender());
    if (!client || !m_clients.contains(client))
        return;
    logInfo(QStringLiteral("Client %1 disconnected.").arg(doDescribeClient(client)));
    m_clients.removeAll(client);
    disconnect(client, nullptr, this, nullptr);
    client->deleteLater();
}

void TessanClientServer::onClientTextReceived(const QString &text)
{
    auto *client = qobject_cast<QWebSocket *>(sender());
    if (!doCheckClient(client))
        return;

    const QJsonObject request = JsonText::parse(text.toUtf8()).object();
    if (!request.contains(s_keyCommand)) {
        doHandleWrongJsonCmd(client);
        return;
    }

    const int command = request.value(s_keyCommand).toInt(s_unknownCommand);
    switch (command) {
    case GetServerState:
        doHandleGetServerStateCmd(client);
        break;
    case ChangeRadarProtocol:
        doHandleChangeProtocolCmd(client, request);
        break;
    default:
        doSendJsonResponse(false, client, command, UnknownCommand, QStringLiteral("Unknown command."));
        break;
    }
}

void TessanClientServer::onClientDataReceived(const QByteArray &data)
{
    auto *client = qobject_cast<QWebSocket *>(sender());
    if (!doCheckClient(client))
        return;
    emit sendDataToDevice(data, client);
}

bool TessanClientServer::doCheckClient(QWebSocket *client) const
{
    // Membership is checked first: a client id may name a connection that is gone.
    return client && m_clients.contains(client) && client->state() == QAbstractSocket::ConnectedState;
}

bool TessanClientServer::doSendJsonToClient(QWebSocket *client, const QJsonObject &object)
{
    if (!doCheckClient(client) || object.isEmpty())
        return false;
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return client->sendTextMessage(text) > 0;
}

bool TessanClientServer::doSendDataToClient(QWebSocket *client, const QByteArray &data)
{
    if (!doCheckClient(client))
        return false;
    return client->sendBinaryMessage(data) == data.size();
}

bool TessanClientServer::doSendDataMessage(bool toAll, QWebSocket *client, const QByteArray &data)
{
    if (!toAll)
        return doSendDataToClient(client, data);
    bool allSent = true;
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *each : clients)
        allSent = doSendDataToClient(each, data) && allSent;
    return allSent;
}

void TessanClientServer::doFillJsonBasicFields(QJsonObject &object, int command, int result, const QString &comment)
{
    object.insert(s_keyCommand, command);
    object.insert(s_keyResult, result);
    if (!comment.isEmpty())
        object.insert(s_keyComment, comment);
}

bool TessanClientServer::doSendJsonResponse(bool toAll, QWebSocket *client, int command, int result,
                                            const QString &comment, const QJsonObject &fields)
{
    QJsonObject object = fields;
    doFillJsonBasicFields(object, command, result, comment);
    if (!toAll)
        return doSendJsonToClient(client, object);
    bool allSent = true;
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *each : clients)
        allSent = doSendJsonToClient(each, object) && allSent;
    return allSent;
}

void TessanClientServer::doHandleWrongJsonCmd(QWebSocket *client)
{
    doSendJsonToClient(client, QJsonObject{{s_keyResult, WrongMessageFormat}});
}

void TessanClientServer::doHandleGetServerStateCmd(QWebSocket *client)
{
    doSendSrvStateResponse(false, client, m_serverState, m_tvpsUrl, m_portName);
}

void TessanClientServer::doHandleChangeProtocolCmd(QWebSocket *client, const QJsonObject &request)
{
    if (!request.contains(s_keyRadarProtocol)) {
        doSendJsonResponse(false, client, ChangeRadarProtocol, WrongParameter, QStringLiteral("Not enough parameters."));
        return;
    }
    const int version = request.value(s_keyRadarProtocol).toInt(0);
    logInfo(QStringLiteral("Client %1 forced to change radar protocol version to (id %2).")
                .arg(doDescribeClient(client), highlight(version)));
    emit changeProtocol(version);
}

bool TessanClientServer::doSendSrvStateResponse(bool toAll, QWebSocket *client, int state, const QString &tvpsUrl,
                                                const QString &portName)
{
    QJsonObject fields{{s_keyServerState, state}};
    if (!tvpsUrl.isEmpty())
        fields.insert(s_keyTvpServerUrl, tvpsUrl);
    if (!portName.isEmpty() && state > 0)
        fields.insert(s_keyPortName, portName);
    return doSendJsonResponse(toAll, client, GetServerState, Success,
                              QStringLiteral("Server state: %1.").arg(serverStateText(state)), fields);
}

bool TessanClientServer::doSendProtocolResponse(bool toAll, QWebSocket *client, int version, bool afterChange,
                                                bool changeSucceeded)
{
    int result = Success;
    QString comment = QStringLiteral("Currently used protocol version.");
    if (afterChange && changeSucceeded) {
        comment = QStringLiteral("Radar protocol version was successfully changed.");
    } else if (afterChange) {
        result = WrongParameter;
        comment = QStringLiteral("Unknown radar protocol version.");
    }
    return doSendJsonResponse(toAll, client, ChangeRadarProtocol, result, comment,
                              QJsonObject{{s_keyRadarProtocol, version}});
}

QString TessanClientServer::doDescribeClient(const QWebSocket *client)
{
    return QStringLiteral("(address %1, port %2)")
        .arg(highlight(client->peerAddress().toString()), highlight(client->peerPort()));
}
