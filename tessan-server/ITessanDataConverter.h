#pragma once

#include <QByteArray>
#include <QObject>

// The converter between the radar side and the client side of the server: it
// turns the device's byte stream into messages for clients and the clients'
// commands into bytes for the device. A client id is an opaque pointer handed
// out by the client server; null addresses all clients.
class ITessanDataConverter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ITessanDataConverter)

public:
    explicit ITessanDataConverter(QObject *parent = nullptr);
    ~ITessanDataConverter() override;

signals:
    void online();
    void sendDataToClient(const QByteArray &message, void *clientId);
    void sendDataToDevice(const QByteArray &message);

public slots:
    virtual void handleDataFromClient(const QByteArray &message, void *clientId) = 0;
    virtual void handleDataFromDevice(const QByteArray &dateTimeStamp, const QByteArray &message) = 0;
};
