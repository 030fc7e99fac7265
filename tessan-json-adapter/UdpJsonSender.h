#pragma once

#include "IJsonSender.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUdpSocket>

// Sends every document as one datagram to each configured listener, in order,
// and passes on every non-empty datagram that arrives on its port, whoever sent it.
class UdpJsonSender : public IJsonSender
{
    Q_OBJECT
    Q_DISABLE_COPY(UdpJsonSender)

public:
    explicit UdpJsonSender(QObject *parent = nullptr);
    ~UdpJsonSender() override;

    // The checks of start() without binding; `effective` receives the port and listeners start() would use.
    static void checkConfiguration(const QJsonObject &config, QJsonObject *effective = nullptr);

    bool start(const QJsonObject &config) override;
    void finish() override;

    quint16 localPort() const { return m_socket.localPort(); }
    QList<QString> listenerAddresses() const { return m_listenerAddresses; }
    QList<quint16> listenerPorts() const { return m_listenerPorts; }

public slots:
    void handleDataFromDevice(const QByteArray &data) override;

private slots:
    void onReadyRead();

private:
    void doAddListener(const QString &address, quint16 port);
    void doClearListeners();

    QList<QString> m_listenerAddresses;
    QList<quint16> m_listenerPorts;
    // Parsed once; a listener whose address is no IP literal stays in the list and is skipped.
    QList<QHostAddress> m_listenerHosts;
    QUdpSocket m_socket;
    bool m_sendFailing = false;
};
