#pragma once

#include "AddressAllowList.h"
#include "IJsonSender.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUdpSocket>

// Sends every document as one datagram to each configured listener, in order,
// and passes on every non-empty datagram that arrives on its port from an
// allowed peer (everyone unless "allowed_clients" names some).
class UdpJsonSender : public IJsonSender
{
    Q_OBJECT
    Q_DISABLE_COPY(UdpJsonSender)

public:
    explicit UdpJsonSender(QObject *parent = nullptr);
    ~UdpJsonSender() override;

    // The checks of start() without binding; `effective` receives the settings start() would use.
    // False when a setting is refused (an address that is none).
    static bool checkConfiguration(const QJsonObject &config, QJsonObject *effective = nullptr);

    // A refused peer's datagrams are dropped with one warning per peer at most this often.
    static constexpr qint64 s_refusalLogIntervalMs = 60000;

    bool start(const QJsonObject &config) override;
    void finish() override;

    quint16 localPort() const { return m_socket.localPort(); }
    QList<QString> listenerAddresses() const { return m_listenerAddresses; }
    QList<quint16> listenerPorts() const { return m_listenerPorts; }
    const AddressAllowList &allowedClients() const { return m_allowedClients; }

public slots:
    void handleDataFromDevice(const QByteArray &data) override;

private slots:
    void onReadyRead();

private:
    void doAddListener(const QString &address, quint16 port);
    void doClearListeners();
    void doLogRefusal(const QHostAddress &peer);

    QList<QString> m_listenerAddresses;
    QList<quint16> m_listenerPorts;
    // Parsed once; a listener whose address is no IP literal stays in the list and is skipped.
    QList<QHostAddress> m_listenerHosts;
    QUdpSocket m_socket;
    bool m_sendFailing = false;
    AddressAllowList m_allowedClients;
    QElapsedTimer m_clock;
    QHash<QString, qint64> m_lastRefusalLogged;
};
