#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QWebSocket>

// A WebSocket client for tests: collects every text message (parsed as a JSON
// object, the raw text kept too) and every binary message in arrival order.
class WsTestClient : public QObject
{
    Q_OBJECT

public:
    explicit WsTestClient(QObject *parent = nullptr);

    bool open(const QUrl &url, int timeoutMs = 5000);
    bool open(quint16 port, int timeoutMs = 5000);
    void close();
    bool isConnected() const;
    QWebSocket &socket() { return m_socket; }

    void sendJson(const QJsonObject &object);
    void sendText(const QString &text);
    void sendBinary(const QByteArray &data);

    // Waits for the next text message not yet taken and returns it (empty object on timeout).
    QJsonObject nextJson(int timeoutMs = 5000);
    // Waits for a text message whose "command" equals `command`, dropping others before it.
    QJsonObject nextJsonFor(int command, int timeoutMs = 5000);
    // Sends `request` and waits for the answer carrying the same command.
    QJsonObject request(const QJsonObject &request, int timeoutMs = 5000);
    // Waits for the next binary message not yet taken (empty on timeout).
    QByteArray nextBinary(int timeoutMs = 5000);

    QList<QJsonObject> pendingJson() const { return m_json.mid(m_jsonTaken); }
    QList<QString> texts() const { return m_texts; }
    int pendingBinaryCount() const { return m_binary.size() - m_binaryTaken; }
    // Forgets every message received so far.
    void clear();

private:
    QWebSocket m_socket;
    QList<QJsonObject> m_json;
    QList<QString> m_texts;
    QList<QByteArray> m_binary;
    int m_jsonTaken = 0;
    int m_binaryTaken = 0;
};
