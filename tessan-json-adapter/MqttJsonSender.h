#pragma once

#include "IJsonSender.h"

class MqttPublisher;
class QThread;

// Publishes every document to an MQTT broker beside the UDP listeners, and
// passes on the commands allowed to come from it. The connection lives in a
// thread of its own and is reached only through queued signals, so that a slow
// or absent broker never holds up the radar's decoding or the UDP output.
class MqttJsonSender : public IJsonSender
{
    Q_OBJECT
    Q_DISABLE_COPY(MqttJsonSender)

public:
    // How long finish() waits for the goodbye to the broker.
    static constexpr int s_stopTimeoutMs = 5000;

    explicit MqttJsonSender(QObject *parent = nullptr);
    ~MqttJsonSender() override;

    // The checks of start() without connecting; `effective` receives the
    // settings start() would use, the password masked.
    static bool checkConfiguration(const QJsonObject &config, QJsonObject *effective = nullptr);

    // Starts connecting in the background; false only for a refused setting.
    bool start(const QJsonObject &config) override;
    // Publishes the offline state, says goodbye to the broker and ends the thread.
    void finish() override;

public slots:
    void handleDataFromDevice(const QByteArray &data) override;

signals:
    void documentReady(const QByteArray &data);
    void stopRequested();

private:
    QThread *m_thread = nullptr;
    MqttPublisher *m_publisher = nullptr;
};
