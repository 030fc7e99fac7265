/*
 * Binds a UDP socket to the loopback address and stores each datagram that arrives, both raw and
 * parsed as a JSON object, emitting documentReceived for each one. named() and errors() then
 * filter the parsed objects by their name or error fields.
 */
#include "JsonDatagramListener.h"

#include <QJsonDocument>
#include <QNetworkDatagram>

JsonDatagramListener::JsonDatagramListener(QObject *parent)
    : QObject(parent)
    , m_socket(this)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &JsonDatagramListener::onReadyRead);
}

bool JsonDatagramListener::bind()
{
    // Port 0 lets the system choose a free port, so runs do not clash over a fixed number.
    return m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
}

QList<QJsonObject> JsonDatagramListener::named(const QString &name) const
{
    QList<QJsonObject> found;
    for (const QJsonObject &document : m_documents) {
        if (document.value(QStringLiteral("name")).toString() == name)
            found.append(document);
    }
    return found;
}

QStringList JsonDatagramListener::errors() const
{
    QStringList texts;
    for (const QJsonObject &document : m_documents) {
        if (document.contains(QStringLiteral("error")))
            texts.append(document.value(QStringLiteral("error")).toString());
    }
    return texts;
}

void JsonDatagramListener::clear()
{
    m_datagrams.clear();
    m_documents.clear();
}

void JsonDatagramListener::onReadyRead()
{
    // Drains every queued datagram in one call, because readyRead is not emitted again for
    // datagrams that are already pending.
    while (m_socket.hasPendingDatagrams()) {
        const QByteArray data = m_socket.receiveDatagram().data();
        // Data that is not a JSON object yields an empty object, which is still stored, so both
        // lists stay the same length.
        const QJsonObject document = QJsonDocument::fromJson(data).object();
        m_datagrams.append(data);
        m_documents.append(document);
        emit documentReceived(document);
    }
}
