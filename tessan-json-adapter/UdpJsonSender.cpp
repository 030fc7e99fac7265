#include "UdpJsonSender.h"
#include "log.h"

#include <QJsonArray>
#include <QNetworkDatagram>

namespace {

const QString s_keyBindingPort = QStringLiteral("binding_port");
const QString s_keyListeners = QStringLiteral("listeners");
const QString s_keyAddress = QStringLiteral("address");
const QString s_keyPort = QStringLiteral("port");

// A configured number taken modulo 65536, as a port.
quint16 portValue(const QJsonValue &value)
{
    return quint16(value.toInt(0) & 0xFFFF);
}

} // namespace

UdpJsonSender::UdpJsonSender(QObject *parent)
    : IJsonSender(parent)
    , m_socket(this)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &UdpJsonSender::onReadyRead);
}

UdpJsonSender::~UdpJsonSender()
{
    finish();
}

bool UdpJsonSender::start(const QJsonObject &config)
{
    const quint16 port = portValue(config.value(s_keyBindingPort));
    const QJsonArray listeners = config.value(s_keyListeners).toArray();
    for (const QJsonValue &entry : listeners) {
        const QJsonObject listener = entry.toObject();
        if (listener.isEmpty())
            continue;
        doAddListener(listener.value(s_keyAddress).toString(), portValue(listener.value(s_keyPort)));
    }

    logInfo(QStringLiteral("Starting UDP Sender on port %1...").arg(highlight(port)));
    if (!m_socket.bind(QHostAddress::Any, port)) {
        logWarning(QStringLiteral("Unable to bind UDP port %1: %2.").arg(highlight(port), m_socket.errorString()));
        doClearListeners();
        logCritical(QStringLiteral("UDP port is occupied or general failure."));
        return false;
    }
    return true;
}

void UdpJsonSender::finish()
{
    doClearListeners();
}

void UdpJsonSender::handleDataFromDevice(const QByteArray &data)
{
    bool failed = false;
    QString failure;
    for (int i = 0; i < m_listenerHosts.size(); ++i) {
        const QHostAddress &host = m_listenerHosts.at(i);
        if (host.isNull())
            continue;
        if (m_socket.writeDatagram(data, host, m_listenerPorts.at(i)) != data.size()) {
            failed = true;
            // One arg() call: a scoped address such as "fe80::1%2" must stay text.
            failure = QStringLiteral("%1:%2 (%3 bytes): %4")
                          .arg(m_listenerAddresses.at(i), QString::number(m_listenerPorts.at(i)),
                               QString::number(data.size()), m_socket.errorString());
        }
    }
    // A failing send is skipped; say so once when it starts and once when it ends.
    if (failed && !m_sendFailing)
        logWarning(QStringLiteral("Unable to send a document to %1; such failures are not repeated here.").arg(failure));
    else if (!failed && m_sendFailing && !m_listenerHosts.isEmpty())
        logInfo(QStringLiteral("Sending documents to the UDP listeners works again."));
    m_sendFailing = failed;
}

void UdpJsonSender::onReadyRead()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        if (datagram.isValid() && !datagram.data().isEmpty())
            emit sendDataToDevice(datagram.data());
    }
}

void UdpJsonSender::doAddListener(const QString &address, quint16 port)
{
    m_listenerAddresses.append(address);
    m_listenerPorts.append(port);
    m_listenerHosts.append(QHostAddress(address));
    logInfo(QStringLiteral("New UDP listener added: address %1.").arg(highlight(QStringLiteral("%1:%2").arg(address, QString::number(port)))));
    if (m_listenerHosts.constLast().isNull())
        logWarning(QStringLiteral("Listener address \"%1\" is not an IP address; nothing will be sent to it.").arg(address));
    else if (port == 0)
        logWarning(QStringLiteral("Listener %1 has port 0; nothing will reach it.").arg(address));
}

void UdpJsonSender::doClearListeners()
{
    m_listenerAddresses.clear();
    m_listenerPorts.clear();
    m_listenerHosts.clear();
}
