/*
 * Collects each UDP datagram that reaches its loopback socket as a parsed JSON object, stamped
 * with the listener's own clock, and lets tests search that growing record by predicate.
 * onReadyRead is the only writer and only appends, so an index returned by find or findAll stays
 * valid.
 */
#include "DocumentListener.h"

#include <QJsonDocument>
#include <QNetworkDatagram>

DocumentListener::DocumentListener(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &DocumentListener::onReadyRead);
    m_clock.start();
}

bool DocumentListener::bind()
{
    // Port 0 lets the system choose; port() reports the chosen port once this succeeds.
    return m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
}

void DocumentListener::send(const QJsonObject &object, quint16 port)
{
    m_socket.writeDatagram(QJsonDocument(object).toJson(QJsonDocument::Compact), QHostAddress::LocalHost, port);
}

int DocumentListener::find(const Predicate &matches, int from) const
{
    for (int i = qMax(0, from); i < m_documents.size(); ++i) {
        if (matches(m_documents.at(i).object))
            return i;
    }
    return -1;
}

QVector<int> DocumentListener::findAll(const Predicate &matches, int from) const
{
    QVector<int> indexes;
    // Each search resumes one past the last hit, so each matching index appears once, in ascending
    // order; find treats a negative from as 0.
    for (int i = find(matches, from); i >= 0; i = find(matches, i + 1))
        indexes.append(i);
    return indexes;
}

DocumentListener::Predicate DocumentListener::named(const QString &name)
{
    return [name](const QJsonObject &object) { return object.value(QStringLiteral("name")).toString() == name; };
}

DocumentListener::Predicate DocumentListener::state(int code)
{
    return [code](const QJsonObject &object) {
        // toInt(-2) yields -2 when state_code is missing or not a number.
        return object.value(QStringLiteral("name")).toString() == QLatin1String("STATE")
               && object.value(QStringLiteral("state_code")).toInt(-2) == code;
    };
}

void DocumentListener::onReadyRead()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        // A datagram that is not a JSON object still gets an entry, with an empty object, so every
        // datagram keeps its own index.
        m_documents.append({QJsonDocument::fromJson(datagram.data()).object(), m_clock.elapsed()});
    }
}
