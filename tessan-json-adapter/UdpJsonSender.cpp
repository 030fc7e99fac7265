/*
 * Sends each document from the device as one UDP datagram to every configured listener, and
 * forwards datagrams from allowed clients to the device side. checkConfiguration sorts problems
 * into two kinds: refused ones make the configuration unusable, and tolerated ones are only
 * reported with how they will be taken. start() runs the same check, then fills the allow list,
 * starts the refusal clock, adds the listeners and binds the socket. Listeners live in three
 * parallel lists (text address, port, parsed host) that are always appended and cleared together.
 * Send failures are logged only when they start and stop, and refusals at most once per interval
 * for each peer.
 */
#include "UdpJsonSender.h"
#include "ListenAddress.h"
#include "config_check.h"
#include "log.h"

#include <QJsonArray>
#include <QNetworkDatagram>

namespace {

const QString s_keyBindingPort = QStringLiteral("binding_port");
const QString s_keyListeners = QStringLiteral("listeners");
const QString s_keyAddress = QStringLiteral("address");
const QString s_keyPort = QStringLiteral("port");
const QString s_keyListenAddress = QStringLiteral("listen_address");
const QString s_keyAllowedClients = QStringLiteral("allowed_clients");

// A configured number taken modulo 65536, as a port.
quint16 portValue(const QJsonValue &value)
{
    // Worked values: 70000 becomes 4464, -1 becomes 65535, and a string or missing value becomes
    // 0.
    return quint16(value.toInt(0) & 0xFFFF);
}

const QString s_expectedPort = QStringLiteral("a port number from 1 to 65535");

// Says how a port that is not a plain port number is taken.
void checkPort(const QString &path, const QJsonValue &value, const QString &expected, const QString &zeroOutcome)
{
    const quint16 port = portValue(value);
    // A value passes silently only when its integer reading equals the masked port, meaning it is
    // integral and in range, and the port is nonzero unless zero is allowed through an empty
    // zeroOutcome. Otherwise the message says what happens. For example, 70000 gives "using port
    // 4464", and a listener port of 0 gives its zeroOutcome. A missing listener port reads -1
    // against port 0, so it is reported too.
    if (value.toInt(-1) == port && (port != 0 || zeroOutcome.isEmpty()))
        return;
    config_check::tolerate(path, value, expected,
                           port == 0 && !zeroOutcome.isEmpty() ? zeroOutcome : QStringLiteral("using port %1").arg(port));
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

bool UdpJsonSender::checkConfiguration(const QJsonObject &config, QJsonObject *effective)
{
    bool usable = true;
    const QJsonValue listenAddress = config.value(s_keyListenAddress);
    QHostAddress address(QHostAddress::Any);
    // A missing listen_address means all addresses. An unparsable one is refused, unlike port and
    // listener problems, which are only tolerated.
    if (!listenAddress.isUndefined() && !listen_address::parse(listenAddress.toString(), &address)) {
        config_check::refuse(QStringLiteral("udp_sender.listen_address"), listenAddress,
                             QStringLiteral("an IP address of this machine, such as 127.0.0.1, or :: for all"));
        usable = false;
    }
    const QJsonValue allowedClients = config.value(s_keyAllowedClients);
    const QString expectedList = QStringLiteral("a list of addresses or networks, such as [\"127.0.0.1\", \"10.0.0.0/8\"]");
    if (!allowedClients.isUndefined() && !allowedClients.isArray()) {
        config_check::refuse(QStringLiteral("udp_sender.allowed_clients"), allowedClients, expectedList);
        usable = false;
    }
    AddressAllowList allowList;
    const QJsonArray allowedArray = allowedClients.toArray();
    for (int i = 0; i < allowedArray.size(); ++i) {
        // Each entry is parsed alone, so the message can name the bad index. A non-string entry is
        // refused even when its text form parses.
        if (!allowList.parse({allowedArray.at(i).toString()}) || !allowedArray.at(i).isString()) {
            config_check::refuse(QStringLiteral("udp_sender.allowed_clients[%1]").arg(i), allowedArray.at(i),
                                 QStringLiteral("an IP address or a network such as 10.0.0.0/8"));
            usable = false;
        }
    }
    QStringList allowedEntries;
    for (const QJsonValue &entry : allowedArray)
        allowedEntries << entry.toString();
    // The entries are parsed again as a whole only when everything is usable, so entries() then
    // reports the complete list.
    if (usable)
        allowList.parse(allowedEntries);

    const QJsonValue bindingPort = config.value(s_keyBindingPort);
    // A missing binding_port reads as 0 through portValue. Zero is allowed here because the
    // zeroOutcome is empty.
    if (!bindingPort.isUndefined())
        checkPort(QStringLiteral("udp_sender.binding_port"), bindingPort,
                  QStringLiteral("a port number from 0 (any free port) to 65535"), QString());

    const QJsonValue listeners = config.value(s_keyListeners);
    if (!listeners.isUndefined() && !listeners.isArray())
        config_check::tolerate(QStringLiteral("udp_sender.listeners"), listeners,
                               QStringLiteral("a list of objects with address and port"), QStringLiteral("no listeners"));
    QJsonArray effectiveListeners;
    const QJsonArray entries = listeners.toArray();
    for (int i = 0; i < entries.size(); ++i) {
        const QString path = QStringLiteral("udp_sender.listeners[%1]").arg(i);
        const QJsonObject listener = entries.at(i).toObject();
        // Non-object and empty entries are skipped, and start() skips the same ones, so the
        // effective list and the started listeners agree.
        if (listener.isEmpty()) {
            config_check::tolerate(path, entries.at(i), QStringLiteral("an object with address and port"),
                                   QStringLiteral("skipped"));
            continue;
        }
        const QJsonValue address = listener.value(s_keyAddress);
        // A bad address is kept. start() stores it as a null host, which handleDataFromDevice
        // skips.
        if (QHostAddress(address.toString()).isNull())
            config_check::tolerate(path + QStringLiteral(".address"), address,
                                   QStringLiteral("an IP address such as 127.0.0.1 or ::1 (host names are not looked up)"),
                                   QStringLiteral("nothing is sent to this listener"));
        checkPort(path + QStringLiteral(".port"), listener.value(s_keyPort), s_expectedPort,
                  QStringLiteral("nothing reaches this listener"));
        effectiveListeners.append(QJsonObject{{s_keyAddress, address.toString()}, {s_keyPort, portValue(listener.value(s_keyPort))}});
    }
    if (effective) {
        *effective = QJsonObject{{s_keyBindingPort, portValue(bindingPort)},
                                 {s_keyListeners, effectiveListeners},
                                 {s_keyListenAddress, listen_address::describe(address)},
                                 {s_keyAllowedClients, QJsonArray::fromStringList(allowList.entries())}};
    }
    return usable;
}

bool UdpJsonSender::start(const QJsonObject &config)
{
    // Configurations that checkConfiguration refuses do not start. Tolerated problems still start,
    // with the values described in their messages.
    if (!checkConfiguration(config))
        return false;
    const quint16 port = portValue(config.value(s_keyBindingPort));
    const QJsonValue listenAddress = config.value(s_keyListenAddress);
    QHostAddress address(QHostAddress::Any);
    if (!listenAddress.isUndefined())
        listen_address::parse(listenAddress.toString(), &address);
    QStringList allowedEntries;
    for (const QJsonValue &entry : config.value(s_keyAllowedClients).toArray())
        allowedEntries << entry.toString();
    m_allowedClients.parse(allowedEntries);
    // The clock timestamps refusal warnings for doLogRefusal.
    m_clock.start();
    const QJsonArray listeners = config.value(s_keyListeners).toArray();
    for (const QJsonValue &entry : listeners) {
        const QJsonObject listener = entry.toObject();
        if (listener.isEmpty())
            continue;
        doAddListener(listener.value(s_keyAddress).toString(), portValue(listener.value(s_keyPort)));
    }

    logInfo(QStringLiteral("Starting UDP Sender on port %1...").arg(highlight(port)));
    // The listeners are added before the bind. On failure they are cleared again, so nothing is
    // sent from an unbound socket.
    if (!m_socket.bind(address, port)) {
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
    // The three listener lists are read by the same index, so they must stay the same length.
    for (int i = 0; i < m_listenerHosts.size(); ++i) {
        const QHostAddress &host = m_listenerHosts.at(i);
        if (host.isNull())
            continue;
        // A partial write counts as a failure too. When several listeners fail, only the last one
        // is named.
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
    // Worked sequence: the first failure warns, later failures stay quiet, and the first send with
    // no failure logs the recovery once.
    m_sendFailing = failed;
}

void UdpJsonSender::onReadyRead()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        // Invalid and empty datagrams are dropped without a log.
        if (!datagram.isValid() || datagram.data().isEmpty())
            continue;
        // Data from a refused sender is never forwarded to the device.
        if (!m_allowedClients.allows(datagram.senderAddress())) {
            doLogRefusal(datagram.senderAddress());
            continue;
        }
        emit sendDataToDevice(datagram.data());
    }
}

void UdpJsonSender::doAddListener(const QString &address, quint16 port)
{
    m_listenerAddresses.append(address);
    m_listenerPorts.append(port);
    // A host name gives a null QHostAddress, so this listener is skipped when sending.
    m_listenerHosts.append(QHostAddress(address));
    logInfo(QStringLiteral("New UDP listener added: address %1.").arg(highlight(QStringLiteral("%1:%2").arg(address, QString::number(port)))));
}

void UdpJsonSender::doClearListeners()
{
    m_listenerAddresses.clear();
    m_listenerPorts.clear();
    m_listenerHosts.clear();
}

void UdpJsonSender::doLogRefusal(const QHostAddress &peer)
{
    const QString name = peer.toString();
    const qint64 now = m_clock.elapsed();
    const auto last = m_lastRefusalLogged.constFind(name);
    // A peer is warned about at most once per s_refusalLogIntervalMs. Its first refusal is always
    // logged.
    if (last != m_lastRefusalLogged.cend() && now - *last < s_refusalLogIntervalMs)
        return;
    // A peer that changes its address all the time must not grow the table without bound.
    if (m_lastRefusalLogged.size() >= 1024)
        m_lastRefusalLogged.clear();
    // Clearing the table forgets every timestamp, so known peers may be logged again sooner.
    m_lastRefusalLogged.insert(name, now);
    logWarning(QStringLiteral("Documents from %1 refused: the address is not in udp_sender.allowed_clients. "
                              "Nothing is sent to the radar for them.")
                   .arg(highlight(name)));
}
