/*
 * Serves a small web page and a live WebSocket feed from one TCP port. Unless too many connections
 * are still sending their heads, each new TCP connection is kept in m_pendingHeads with a head
 * timer until its request head parses. doRoute then either answers once with a compiled-in file or
 * an error and closes the connection, or hands the socket, still unread, to the WebSocket server.
 * Each WebSocket client joins m_clients and the BoundedSender, is greeted with a WEB_VIEW document
 * and the last STATE, and then gets what sendDocument passes on. A client's message becomes
 * commandReceived only when doCommandsFor allows it; otherwise an error document goes back.
 */
#include "WebViewServer.h"
#include "BoundedSender.h"
#include "HttpRequestHead.h"
#include "ListenAddress.h"
#include "config_check.h"
#include "log.h"

#include <QFile>
#include <QJsonDocument>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

// The resources live in this static library; the program must register them itself.
static void initWebViewResources()
{
    Q_INIT_RESOURCE(webview);
}

namespace {

const QString s_keyAddress = QStringLiteral("address");
const QString s_keyPort = QStringLiteral("port");
const QString s_keyAllowCommands = QStringLiteral("allow_commands");
const QString s_defaultAddress = QStringLiteral("127.0.0.1");
const QString s_expectedPort = QStringLiteral("a port number from 1 to 65535, or 0 for any free port");

const QByteArray s_webSocketPath = "/ws";
// Object name by which doAnswer and doUpgrade find the timer that onNewConnection parented to the
// socket; the same timer first enforces the head timeout and then the answer timeout.
const char *const s_headTimerName = "webViewHeadTimer";

// The page may load its own files and talk to its own server, nothing else.
const QByteArray s_securityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n";

QString describePeer(const QAbstractSocket *socket)
{
    return QStringLiteral("(address %1, port %2)")
        .arg(highlight(socket->peerAddress().toString()), highlight(socket->peerPort()));
}

// A QWebSocket is not a QAbstractSocket, so the same text needs its own overload.
QString describePeer(const QWebSocket *socket)
{
    return QStringLiteral("(address %1, port %2)")
        .arg(highlight(socket->peerAddress().toString()), highlight(socket->peerPort()));
}

// A compact {"error": text} object, sent back to a browser whose command is refused.
QByteArray errorDocument(const QString &text)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), text}}).toJson(QJsonDocument::Compact);
}

// An unreadable resource yields an empty body, which is still stored and served as 200 OK with
// Content-Length 0, not as a 404.
QByteArray readResource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

WebViewServer::WebViewServer(QObject *parent)
    : QObject(parent)
    , m_tcpServer(new QTcpServer(this))
    , m_webSocketServer(new QWebSocketServer(QStringLiteral("tessan-json-adapter"), QWebSocketServer::NonSecureMode, this))
    , m_fanOut(new BoundedSender(this))
{
    initWebViewResources();
    // These limits hold until setBacklogLimits replaces them.
    m_fanOut->setLimits(s_defaultClientBacklog, s_defaultTotalBacklog);
    const QByteArray html = "text/html; charset=utf-8";
    // "/" and "/index.html" share one entry; doRoute looks paths up exactly, so any other path,
    // "/ws" without an upgrade included, gets 404.
    const QPair<QByteArray, QByteArray> page{html, readResource(QStringLiteral(":/webview/index.html"))};
    m_files.insert("/", page);
    m_files.insert("/index.html", page);
    m_files.insert("/app.js", {"text/javascript; charset=utf-8", readResource(QStringLiteral(":/webview/app.js"))});
    m_files.insert("/style.css", {"text/css; charset=utf-8", readResource(QStringLiteral(":/webview/style.css"))});

    connect(m_tcpServer, &QTcpServer::newConnection, this, &WebViewServer::onNewConnection);
    connect(m_webSocketServer, &QWebSocketServer::newConnection, this, &WebViewServer::onNewWebSocket);
    // A browser cut off for its backlog is gone at once, whenever its socket says so.
    connect(m_fanOut, &BoundedSender::overflowed, this, [this](QWebSocket *client) { onClientDisconnected(client); });
}

WebViewServer::~WebViewServer()
{
    // The browsers' sockets go before the servers whose connections they were.
    const QList<QWebSocket *> clients = m_clients;
    // m_clients is emptied and each client's connections to this object are dropped before it is
    // deleted, so no handler of this half-destroyed server runs for a closing socket.
    m_clients.clear();
    for (QWebSocket *client : clients) {
        client->disconnect(this);
        delete client;
    }
    delete m_webSocketServer;
    delete m_tcpServer;
}

bool WebViewServer::checkConfiguration(const QJsonValue &config, QJsonObject *effective)
{
    *effective = QJsonObject();
    if (config.isUndefined())
        return true;
    if (!config.isObject()) {
        config_check::refuse(QStringLiteral("web_view"), config, QStringLiteral("an object with address, port and allow_commands"));
        return false;
    }
    const QJsonObject object = config.toObject();
    bool usable = true;
    const QJsonValue address = object.value(s_keyAddress);
    QHostAddress listenAddress;
    // A missing address is fine and defaults later; a present one must be a string that
    // listen_address::parse accepts.
    if (!address.isUndefined() && (!address.isString() || !listen_address::parse(address.toString(), &listenAddress))) {
        config_check::refuse(QStringLiteral("web_view.address"), address,
                             QStringLiteral("an IP address of this machine, such as 127.0.0.1, or :: for all"));
        usable = false;
    }
    const QJsonValue port = object.value(s_keyPort);
    // Port 0 passes and means any free port; 70000, -1 or a fraction are refused.
    if (!port.isUndefined() && (!config_check::isWholeNumber(port) || port.toInt() < 0 || port.toInt() > 0xFFFF)) {
        config_check::refuse(QStringLiteral("web_view.port"), port, s_expectedPort);
        usable = false;
    }
    const QJsonValue allowCommands = object.value(s_keyAllowCommands);
    if (!allowCommands.isUndefined() && !allowCommands.isBool()) {
        config_check::refuse(QStringLiteral("web_view.allow_commands"), allowCommands, QStringLiteral("true or false"));
        usable = false;
    }
    // All three members are checked before returning, so each bad one gets its own refusal line.
    if (!usable)
        return false;
    // Without a port there is no web view, even when address or allow_commands is given.
    if (port.isUndefined()) {
        config_check::tolerate(QStringLiteral("web_view.port"), port, s_expectedPort, QStringLiteral("no web view"));
        return true;
    }
    *effective = QJsonObject{
        {s_keyAddress, address.isUndefined() ? s_defaultAddress : address.toString()},
        {s_keyPort, port.toInt()},
        {s_keyAllowCommands, allowCommands.toBool(false)},
    };
    return true;
}

bool WebViewServer::start(const QJsonObject &settings)
{
    QHostAddress address;
    // The parse result is not checked: the settings are expected to come from checkConfiguration,
    // which refused addresses that do not parse.
    listen_address::parse(settings.value(s_keyAddress).toString(s_defaultAddress), &address);
    const quint16 port = quint16(settings.value(s_keyPort).toInt());
    m_allowCommands = settings.value(s_keyAllowCommands).toBool(false);
    const QString where = QStringLiteral("%1 port %2").arg(address.toString()).arg(port);
    if (!m_tcpServer->listen(address, port)) {
        logError(QStringLiteral("Unable to listen for the web view on %1: %2.").arg(highlight(where), m_tcpServer->errorString()));
        return false;
    }
    const QString host = address.protocol() == QAbstractSocket::IPv4Protocol ? address.toString()
                                                                              : QStringLiteral("[%1]").arg(address.toString());
    logInfo(QStringLiteral("Web view on %1 (commands %2).")
                .arg(highlight(QStringLiteral("http://%1:%2/").arg(host).arg(m_tcpServer->serverPort())),
                     m_allowCommands ? QStringLiteral("allowed") : QStringLiteral("off")));
    return true;
}

void WebViewServer::setAllowedClients(const AddressAllowList &allowedClients)
{
    m_allowedClients = allowedClients;
}

void WebViewServer::setBacklogLimits(qint64 clientLimit, qint64 totalLimit)
{
    m_fanOut->setLimits(clientLimit, totalLimit);
}

quint16 WebViewServer::serverPort() const
{
    return m_tcpServer->serverPort();
}

void WebViewServer::sendDocument(const QByteArray &document)
{
    // Cheap test first: fifteen frames a second need not be parsed.
    if (document.contains("\"STATE\"")
        && QJsonDocument::fromJson(document).object().value(QStringLiteral("name")).toString() == QLatin1String("STATE"))
        m_lastState = document;
    // Iterating a copy keeps the loop valid if a send cuts a client off and onClientDisconnected
    // removes it from m_clients meanwhile.
    const QList<QWebSocket *> clients = m_clients;
    for (QWebSocket *client : clients)
        doSendTo(client, document);
}

void WebViewServer::onNewConnection()
{
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QTcpSocket *socket = m_tcpServer->nextPendingConnection()) {
        if (m_pendingHeads.size() >= s_maxPendingHeads) {
            // Warned once; doForgetHead re-arms the warning only when the count has fallen below
            // half the limit.
            if (!m_tooManyHeadsLogged)
                logWarning(QStringLiteral("Web view: %1 connections are sending their requests; %2 closed at once.")
                               .arg(highlight(m_pendingHeads.size()), describePeer(socket)));
            m_tooManyHeadsLogged = true;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_pendingHeads.insert(socket);
        // Documents are small and should leave as they are made.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Nothing beyond one head is held while it is incomplete.
        socket->setReadBufferSize(HttpRequestHead::s_defaultMaxSize);
        // Parented to the socket, so the timer is deleted along with it.
        auto *timer = new QTimer(socket);
        timer->setObjectName(QLatin1String(s_headTimerName));
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, socket] {
            logDebug(QStringLiteral("Web view: no whole request from %1 within %2 ms; closing.")
                         .arg(describePeer(socket)).arg(m_headTimeoutMs));
            // doAnswer forgets the head and turns this same timer into the answer timeout.
            doAnswer(socket, "408 Request Timeout", "text/plain; charset=utf-8", "Request timeout\n");
        });
        timer->start(m_headTimeoutMs);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { doReadHead(socket); });
        // Covers a peer that leaves before or after its answer; the set entry goes and the socket
        // is deleted later, outside its own signal.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            doForgetHead(socket);
            socket->deleteLater();
        });
        // Bytes that arrived before readyRead was connected would otherwise wait for the next
        // readyRead.
        doReadHead(socket);
    }
}

void WebViewServer::doReadHead(QTcpSocket *socket)
{
    // Answered sockets stay connected to readyRead, so later bytes from them end here and are
    // ignored.
    if (!m_pendingHeads.contains(socket))
        return;
    HttpRequestHead head;
    // Peeked, not read: an upgrade hands the request on to the WebSocket server whole.
    switch (head.parse(socket->peek(HttpRequestHead::s_defaultMaxSize))) {
    case HttpRequestHead::Incomplete:
        return;
    case HttpRequestHead::Malformed:
        logDebug(QStringLiteral("Web view: malformed request from %1.").arg(describePeer(socket)));
        doAnswer(socket, "400 Bad Request", "text/plain; charset=utf-8", "Bad request\n");
        return;
    case HttpRequestHead::TooLarge:
        // The head exceeded s_defaultMaxSize bytes without ending; since the read buffer is capped
        // at that size, no more than that is ever peeked.
        logDebug(QStringLiteral("Web view: request head from %1 over %2 bytes.")
                     .arg(describePeer(socket)).arg(HttpRequestHead::s_defaultMaxSize));
        doAnswer(socket, "431 Request Header Fields Too Large", "text/plain; charset=utf-8", "Request head too large\n");
        return;
    case HttpRequestHead::Complete:
        doRoute(socket, head);
        return;
    }
}

void WebViewServer::doRoute(QTcpSocket *socket, const HttpRequestHead &head)
{
    logDebug(QStringLiteral("Web view: %1 %2 from %3.")
                 .arg(QString::fromLatin1(head.method()), QString::fromLatin1(head.target()), describePeer(socket)));
    // Only GET is served; anything else gets 405 with an Allow header.
    if (head.method() != "GET") {
        doAnswer(socket, "405 Method Not Allowed", "text/plain; charset=utf-8", "Method not allowed\n", "Allow: GET\r\n");
        return;
    }
    const QByteArray path = head.path();
    // All three conditions are needed; a plain GET of "/ws" falls through to the file lookup and
    // gets 404.
    if (path == s_webSocketPath && head.headerHasToken("Upgrade", "websocket") && head.headerHasToken("Connection", "upgrade")) {
        // Another site's page in the same browser must not reach the radar through it.
        if (!doIsSameOrigin(head)) {
            logWarning(QStringLiteral("Web view: WebSocket from %1 refused: its page comes from %2, not from this server.")
                           .arg(describePeer(socket), highlight(QString::fromLatin1(head.header("Origin")))));
            doAnswer(socket, "403 Forbidden", "text/plain; charset=utf-8", "Forbidden\n");
            return;
        }
        doUpgrade(socket);
        return;
    }
    const auto file = m_files.constFind(path);
    if (file == m_files.cend()) {
        doAnswer(socket, "404 Not Found", "text/plain; charset=utf-8", "Not found\n");
        return;
    }
    // The security headers go only with the served files, not with error answers.
    doAnswer(socket, "200 OK", file->first, file->second, "Cache-Control: no-cache\r\n" + s_securityHeaders);
}

void WebViewServer::doAnswer(QTcpSocket *socket, const QByteArray &status, const QByteArray &contentType,
                             const QByteArray &body, const QByteArray &extraHeaders)
{
    // Leaving the pending set first frees a slot for new connections even while this answer is
    // still being sent.
    doForgetHead(socket);
    // Example: status "404 Not Found" with body "Not found\n" gives Content-Length 10 and ends
    // with Connection: close.
    const QByteArray response = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType
                                + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders
                                + "Connection: close\r\n\r\n" + body;
    socket->write(response);
    // One request per connection; a browser that does not take the answer is cut off.
    if (auto *timer = socket->findChild<QTimer *>(QLatin1String(s_headTimerName))) {
        // Dropping the 408 handler ensures an answered socket is never answered twice; from here a
        // timeout only aborts.
        timer->disconnect(this);
        connect(timer, &QTimer::timeout, socket, &QTcpSocket::abort);
        timer->start(s_answerTimeoutMs);
    }
    // Closes once the written answer has been sent; the abort timer catches a peer that never
    // reads it.
    socket->disconnectFromHost();
}

void WebViewServer::doUpgrade(QTcpSocket *socket)
{
    doForgetHead(socket);
    // Deleting the head timer keeps a timeout from answering or aborting a socket that is now a
    // WebSocket.
    delete socket->findChild<QTimer *>(QLatin1String(s_headTimerName));
    // The readyRead and disconnected handlers would otherwise parse WebSocket frames as heads and
    // delete a socket the WebSocket server now owns.
    socket->disconnect(this);
    // 0 lifts the cap set for the head, which WebSocket frames may exceed.
    socket->setReadBufferSize(0);
    m_webSocketServer->handleConnection(socket);
}

void WebViewServer::doForgetHead(QTcpSocket *socket)
{
    // Example: with a limit of 32 the warning is re-armed only when the count drops from 16 to 15;
    // a socket not in the set changes nothing.
    if (m_pendingHeads.remove(socket) && m_pendingHeads.size() < s_maxPendingHeads / 2)
        m_tooManyHeadsLogged = false;
}

void WebViewServer::onNewWebSocket()
{
    while (QWebSocket *client = m_webSocketServer->nextPendingConnection()) {
        // Reparenting makes this server own the client, so the destructor can delete it.
        client->setParent(this);
        // Larger messages are refused by the WebSocket layer and never reach onClientMessage.
        client->setMaxAllowedIncomingMessageSize(quint64(s_maxCommandSize));
        connect(client, &QWebSocket::textMessageReceived, this,
                [this, client](const QString &text) { onClientMessage(client, text.toUtf8()); });
        connect(client, &QWebSocket::binaryMessageReceived, this,
                [this, client](const QByteArray &data) { onClientMessage(client, data); });
        connect(client, &QWebSocket::disconnected, this, [this, client] { onClientDisconnected(client); });
        m_clients.append(client);
        m_fanOut->addClient(client);

        const Commands commands = doCommandsFor(client);
        const QString commandsText = commands == CommandsAllowed ? QStringLiteral("allowed")
                                     : commands == CommandsOff   ? QStringLiteral("off")
                                                                 : QStringLiteral("refused");
        logInfo(QStringLiteral("Web view client %1 connected (commands %2).").arg(describePeer(client), commandsText));
        // Tells the page whether to offer commands; it never goes to the UDP listeners.
        doSendTo(client, QJsonDocument(QJsonObject{{QStringLiteral("name"), QStringLiteral("WEB_VIEW")},
                                                   {QStringLiteral("commands"), commandsText},
                                                   {QStringLiteral("version"), QStringLiteral(TESSAN_RELEASE)}})
                             .toJson(QJsonDocument::Compact));
        // Empty until the first STATE document has passed through sendDocument, so early clients
        // get only the greeting.
        if (!m_lastState.isEmpty())
            doSendTo(client, m_lastState);
    }
}

void WebViewServer::onClientMessage(QWebSocket *client, const QByteArray &message)
{
    // Empty messages are dropped, as are messages from a client already removed, for example one
    // cut off for its backlog.
    if (message.isEmpty() || !m_clients.contains(client))
        return;
    switch (doCommandsFor(client)) {
    case CommandsAllowed:
        emit commandReceived(message);
        return;
    case CommandsOff:
        doSendTo(client, errorDocument(QStringLiteral("Commands are not allowed on the web view.")));
        // Each client's refusal is logged once; the set entry goes when it disconnects.
        if (!m_refusalLogged.contains(client)) {
            m_refusalLogged.insert(client);
            logNotice(QStringLiteral("Commands from web view client %1 refused: web_view.allow_commands is off.")
                          .arg(describePeer(client)));
        }
        return;
    case CommandsRefused:
        doSendTo(client, errorDocument(QStringLiteral("Commands from this address are not allowed.")));
        if (!m_refusalLogged.contains(client)) {
            m_refusalLogged.insert(client);
            logWarning(QStringLiteral("Commands from web view client %1 refused: the address is not in "
                                      "udp_sender.allowed_clients.")
                           .arg(describePeer(client)));
        }
        return;
    }
}

void WebViewServer::onClientDisconnected(QWebSocket *client)
{
    // Overflow and disconnection both lead here; the removal check makes the second call a no-op.
    if (!m_clients.removeOne(client))
        return;
    m_refusalLogged.remove(client);
    m_fanOut->removeClient(client);
    logInfo(QStringLiteral("Web view client %1 disconnected.").arg(describePeer(client)));
    client->disconnect(this);
    // deleteLater, since this may run inside one of the client's own signals.
    client->deleteLater();
}

WebViewServer::Commands WebViewServer::doCommandsFor(const QWebSocket *client) const
{
    // Off overrides the allow-list: with commands off, an address on the list is still refused.
    if (!m_allowCommands)
        return CommandsOff;
    return m_allowedClients.allows(client->peerAddress()) ? CommandsAllowed : CommandsRefused;
}

void WebViewServer::doSendTo(QWebSocket *client, const QByteArray &document)
{
    // A browser over its backlog is cut off there; its disconnection removes it.
    m_fanOut->sendText(client, QString::fromUtf8(document));
}

bool WebViewServer::doIsSameOrigin(const HttpRequestHead &head)
{
    // Programs other than browsers send no Origin; browsers always do on WebSockets.
    if (!head.hasHeader("Origin"))
        return true;
    const QUrl origin(QString::fromLatin1(head.header("Origin")));
    const QUrl host(QStringLiteral("http://") + QString::fromLatin1(head.header("Host")));
    if (!origin.isValid() || !host.isValid() || origin.host().isEmpty())
        return false;
    return origin.scheme() == QLatin1String("http") && origin.host().compare(host.host(), Qt::CaseInsensitive) == 0
           && origin.port(80) == host.port(80);
}
