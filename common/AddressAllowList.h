#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The peers a server takes orders from: addresses ("192.0.2.7", "::1") and
// networks ("10.0.0.0/8", "fd00::/8"). An empty list allows everyone, which is
// the default everywhere; IPv4 peers seen on a dual-stack socket (::ffff:a.b.c.d)
// are matched as IPv4.
class AddressAllowList
{
public:
    // Replaces the list; false (and the list left empty) when an entry is neither
    // an address nor a network, with that entry in `badEntry`.
    bool parse(const QStringList &entries, QString *badEntry = nullptr);

    bool isEmpty() const { return m_networks.isEmpty(); }
    bool allows(const QHostAddress &peer) const;
    QStringList entries() const { return m_entries; }

private:
    QList<QPair<QHostAddress, int>> m_networks;
    QStringList m_entries;
};
