/*
 * Turns operator entries into address/prefix pairs and tests peers against them. parse() replaces
 * both lists at once and keeps them in step, one network and its trimmed text per entry. allows()
 * compares a peer only after it has gone through the same IPv4 unwrapping as the networks.
 */
#include "AddressAllowList.h"

namespace {

QHostAddress plain(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : address;
}

} // namespace

bool AddressAllowList::parse(const QStringList &entries, QString *badEntry)
{
    m_networks.clear();
    m_entries.clear();
    for (const QString &entry : entries) {
        const QString text = entry.trimmed();
        QPair<QHostAddress, int> network;
        if (text.contains(QLatin1Char('/'))) {
            network = QHostAddress::parseSubnet(text);
        } else {
            // A lone address becomes a one-host network: prefix 32 for IPv4, 128 for IPv6.
            const QHostAddress address(text);
            network = {address, address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
        }
        // parseSubnet signals failure with a null address and a prefix of -1. A bad entry empties
        // both lists, so a failed parse never leaves part of a list behind.
        if (network.first.isNull() || network.second < 0) {
            if (badEntry)
                *badEntry = entry;
            m_networks.clear();
            m_entries.clear();
            return false;
        }
        m_networks.append({plain(network.first), network.second});
        m_entries.append(text);
    }
    return true;
}

bool AddressAllowList::allows(const QHostAddress &peer) const
{
    if (m_networks.isEmpty())
        return true;
    const QHostAddress address = plain(peer);
    for (const auto &network : m_networks) {
        if (address.isInSubnet(network.first, network.second))
            return true;
    }
    return false;
}
