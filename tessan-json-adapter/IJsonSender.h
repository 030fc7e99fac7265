#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

// The network side of the JSON adapter: delivers every document of the
// converter (the "device") to the clients, and passes every document a client
// sends to the converter. It moves bytes and knows nothing of JSON.
class IJsonSender : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(IJsonSender)

public:
    explicit IJsonSender(QObject *parent = nullptr);
    ~IJsonSender() override;

    virtual bool start(const QJsonObject &config) = 0;
    virtual void finish() = 0;

signals:
    void sendDataToDevice(const QByteArray &data);

public slots:
    virtual void handleDataFromDevice(const QByteArray &data) = 0;
};
