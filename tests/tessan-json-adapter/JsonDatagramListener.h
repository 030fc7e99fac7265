#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUdpSocket>

// A UDP listener on loopback that collects the JSON documents the adapter sends
// to its listeners, in arrival order.
class JsonDatagramListener : public QObject
{
    Q_OBJECT

public:
    explicit JsonDatagramListener(QObject *parent = nullptr);

    // Binds 127.0.0.1 on a free port.
    bool bind();
    quint16 port() const { return m_socket.localPort(); }

    QList<QByteArray> datagrams() const { return m_datagrams; }
    QList<QJsonObject> documents() const { return m_documents; }
    // The documents whose "name" is `name` (state, frame and result messages).
    QList<QJsonObject> named(const QString &name) const;
    // The texts of the error replies.
    QStringList errors() const;
    void clear();

signals:
    // Also for datagrams that are no JSON object (then with an empty object).
    void documentReceived(const QJsonObject &document);

private:
    void onReadyRead();

    QUdpSocket m_socket;
    QList<QByteArray> m_datagrams;
    QList<QJsonObject> m_documents;
};
