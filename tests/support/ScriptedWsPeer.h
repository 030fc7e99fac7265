#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

// A WebSocket peer on loopback that plays a misbehaving server: it answers
// each text message with a scripted list of replies (none: it stays silent),
// optionally drops the connection instead, and records what it received.
class ScriptedWsPeer : public QObject
{
    Q_OBJECT

public:
    explicit ScriptedWsPeer(QObject *parent = nullptr);

    QUrl url() const;
    // The connection accepted last (null before any).
    QWebSocket *client() const { return m_client; }

    QStringList replies;
    bool closeOnRequest = false;
    QList<QJsonObject> requests;

signals:
    void requestReceived(const QJsonObject &request);

private:
    QWebSocketServer m_server;
    QPointer<QWebSocket> m_client;
};
