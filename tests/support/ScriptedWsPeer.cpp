/*
 * Runs a QWebSocketServer on a loopback port the system picks; for each text message on any
 * accepted connection it records the parsed object, sends every scripted reply in list order,
 * optionally aborts, and only then emits requestReceived.
 */
#include "ScriptedWsPeer.h"

#include <QJsonDocument>
#include <QWebSocket>

ScriptedWsPeer::ScriptedWsPeer(QObject *parent)
    : QObject(parent)
    , m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
{
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qWarning("%s", qUtf8Printable(QStringLiteral("Scripted peer cannot listen: %1").arg(m_server.errorString())));
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            // Accepted connections come without a parent.
            socket->setParent(this);
            m_client = socket;
            connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
                // Text that is not a JSON object is recorded as an empty object.
                const QJsonObject request = QJsonDocument::fromJson(text.toUtf8()).object();
                requests.append(request);
                for (const QString &reply : qAsConst(replies))
                    socket->sendTextMessage(reply);
                if (closeOnRequest)
                    socket->abort();
                emit requestReceived(request);
            });
        }
    });
}

QUrl ScriptedWsPeer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort()));
}
