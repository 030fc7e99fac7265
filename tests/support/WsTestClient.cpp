/*
 * Wraps a QWebSocket whose signals append to lists that are never trimmed; the taking methods
 * advance a per-list cursor, and the waiting ones spin the event loop in 5 ms steps until
 * something past the cursor arrives or time runs out.
 */
#include "WsTestClient.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

WsTestClient::WsTestClient(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        m_texts.append(text);
        // Invalid or non-object text still appends an empty object, keeping m_json in step with
        // m_texts.
        m_json.append(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray &data) { m_binary.append(data); });
}

bool WsTestClient::open(const QUrl &url, int timeoutMs)
{
    // The spy exists before open() and count() is checked before waiting, so a connection made
    // during open() is not missed.
    QSignalSpy connected(&m_socket, &QWebSocket::connected);
    m_socket.open(url);
    return connected.count() > 0 || connected.wait(timeoutMs);
}

bool WsTestClient::open(quint16 port, int timeoutMs)
{
    return open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)), timeoutMs);
}

void WsTestClient::close()
{
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        return;
    QSignalSpy disconnected(&m_socket, &QWebSocket::disconnected);
    m_socket.close();
    // When close() finished synchronously the signal has already gone, and waiting would only sit
    // out five seconds.
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        disconnected.wait(5000);
}

bool WsTestClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void WsTestClient::sendJson(const QJsonObject &object)
{
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void WsTestClient::sendText(const QString &text)
{
    m_socket.sendTextMessage(text);
}

void WsTestClient::sendBinary(const QByteArray &data)
{
    m_socket.sendBinaryMessage(data);
}

QJsonObject WsTestClient::nextJson(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_jsonTaken >= m_json.size() && !deadline.hasExpired())
        QTest::qWait(5);
    if (m_jsonTaken >= m_json.size())
        return {};
    return m_json.at(m_jsonTaken++);
}

QJsonObject WsTestClient::nextJsonFor(int command, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Each pass gets only the time left, so the whole search keeps one deadline; a message
        // without a numeric command reads as -1000 and is skipped, and an empty object, from a
        // timeout or an empty message, ends the search.
        const QJsonObject message = nextJson(int(qMax<qint64>(0, deadline.remainingTime())));
        if (message.isEmpty() || message.value(QStringLiteral("command")).toInt(-1000) == command)
            return message;
    }
}

QJsonObject WsTestClient::request(const QJsonObject &request, int timeoutMs)
{
    sendJson(request);
    // A request without a command looks for command 0.
    return nextJsonFor(request.value(QStringLiteral("command")).toInt(), timeoutMs);
}

QByteArray WsTestClient::nextBinary(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_binaryTaken >= m_binary.size() && !deadline.hasExpired())
        QTest::qWait(5);
    if (m_binaryTaken >= m_binary.size())
        return {};
    return m_binary.at(m_binaryTaken++);
}

void WsTestClient::clear()
{
    // Moves both cursors to the end; the lists and texts() keep their content.
    m_jsonTaken = m_json.size();
    m_binaryTaken = m_binary.size();
}
