#pragma once

#include "MqttOutbox.h"
#include "MqttSettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>

class MqttClient;

// The adapter's documents on the MQTT broker, in the thread of the connection:
// each goes to the topic of its kind ("STATE" retained), waits in a bounded
// outbox while the broker is away or slow, and at most s_maxInFlight are in the
// library's hands at once; those it had not delivered when the connection ended
// are sent again. Commands arrive on <prefix>/commands; a refused one is
// answered on <prefix>/errors.
class MqttPublisher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MqttPublisher)

public:
    static constexpr int s_maxInFlight = 20;
    static constexpr int s_goodbyeTimeoutMs = 1000;
    static constexpr qint64 s_refusalLogIntervalMs = 60000;

    explicit MqttPublisher(const MqttSettings &settings, QObject *parent = nullptr);
    ~MqttPublisher() override;

    // STATE, OBJECTS, an error reply ({"error": ...}) or else a command result.
    static MqttOutbox::Kind kindOf(const QByteArray &document);
    // The STATE document of a box that is gone: the last one with state code 0, at the time now.
    static QByteArray offlineState(const QByteArray &lastState);

public slots:
    void start();
    void publishDocument(const QByteArray &document);
    // Publishes the offline state, says goodbye and ends the event loop of the thread.
    void stop();

signals:
    void commandReceived(const QByteArray &document);

private:
    QByteArray topicOf(MqttOutbox::Kind kind) const;
    void doQueue(MqttOutbox::Kind kind, const QByteArray &document);
    void doDrain();
    void doRefuseCommand(const QString &reason);
    void onConnected();
    void onDisconnected();
    void onPublished(int mid);
    void onMessage(const QByteArray &topic, const QByteArray &payload, bool retained);

    struct InFlight
    {
        int mid = 0;
        MqttOutbox::Entry entry;
    };

    MqttSettings m_settings;
    MqttClient *m_client;
    MqttOutbox m_outbox;
    QList<InFlight> m_inFlight;
    QByteArray m_lastState;
    QByteArray m_commandsTopic;
    int m_dropped = 0;
    QElapsedTimer m_refusalLogged;
};
