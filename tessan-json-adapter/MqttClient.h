#pragma once

#include "MqttSettings.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;

// One connection to the MQTT broker (libmosquitto), driven by the event loop of
// the thread it lives in: its socket is watched with notifiers (for writing only
// while the library has bytes to send) and keep-alive runs on a timer; only the
// name look-up of an attempt may block. Each attempt takes a fresh library
// instance; a failed or lost connection is tried again after a delay that doubles
// from s_firstRetryMs to s_lastRetryMs. Losing and regaining the broker are
// logged once each, and so is a new reason while it stays away.
class MqttClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MqttClient)

public:
    static constexpr int s_firstRetryMs = 1000;
    static constexpr int s_lastRetryMs = 60000;
    static constexpr int s_connectTimeoutMs = 10000;
    static constexpr int s_miscIntervalMs = 1000;

    explicit MqttClient(const MqttSettings &settings, QObject *parent = nullptr);
    // Closes without a goodbye, so the broker publishes the will.
    ~MqttClient() override;

    void start();
    // The will of the following attempts: retained, at the configured QoS.
    void setWill(const QByteArray &topic, const QByteArray &payload);
    bool isConnected() const { return m_connected; }

    enum class Handover { Taken, Rejected, NotConnected };
    // Hands a message to the library at the configured QoS. Rejected: the
    // library will never take this message; NotConnected: not now. `mid` is what
    // published() reports once it is out (QoS 0) or acknowledged (QoS 1).
    Handover publish(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid);
    bool subscribe(const QByteArray &topic);
    // Publishes a last message, says goodbye (the broker then keeps the will to
    // itself) and closes, waiting at most `timeoutMs` for the bytes to leave.
    void disconnectWith(const QByteArray &topic, const QByteArray &payload, bool retain, int timeoutMs);

signals:
    void aboutToConnect();
    void connected();
    void disconnected();
    void published(int mid);
    void messageReceived(const QByteArray &topic, const QByteArray &payload, bool retained);

private:
    enum class Link { Unknown, Up, Down };
    struct Message
    {
        QByteArray topic;
        QByteArray payload;
        bool retained = false;
    };

    static void onConnectCallback(mosquitto *mosq, void *self, int code);
    static void onDisconnectCallback(mosquitto *mosq, void *self, int code);
    static void onPublishCallback(mosquitto *mosq, void *self, int mid);
    static void onMessageCallback(mosquitto *mosq, void *self, const mosquitto_message *message);
    static void onLogCallback(mosquitto *mosq, void *self, int level, const char *text);

    void doAttempt();
    // After each call into the library: passes on what its callbacks recorded
    // (they run inside the call, where the instance must not be touched), then
    // handles a failure.
    void doAfterLibraryCall(int code, int savedErrno);
    void doHandleEvents();
    void doScheduleEvents();
    void doEmitEvents();
    void doFail(QString reason);
    void doTearDown();
    void doWatchSocket();
    void onReadable();
    void onWritable();
    void onMiscTimer();

    MqttSettings m_settings;
    mosquitto *m_mosq = nullptr;
    int m_socket = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_miscTimer;
    QTimer m_retryTimer;
    QTimer m_connectTimer;
    int m_retryMs = s_firstRetryMs;
    bool m_connected = false;
    Link m_link = Link::Unknown;
    QString m_loggedReason;
    QByteArray m_willTopic;
    QByteArray m_willPayload;

    // Recorded by the callbacks.
    bool m_connackArrived = false;
    int m_connackCode = 0;
    QList<int> m_publishedMids;
    QList<Message> m_messages;
    QString m_failure;
    // The library's own word on the last error, such as why a certificate was refused.
    QString m_libraryError;
    bool m_eventsScheduled = false;
};
