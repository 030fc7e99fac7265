#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>

struct mosquitto;
struct mosquitto_message;

// A subscriber and publisher for the tests, on libmosquitto's own network
// thread. It speaks MQTT 5 and subscribes with "retain as published", so that
// the retain flag of every message it collects is the one its publisher set.
class MqttTestClient
{
public:
    struct Message
    {
        QByteArray topic;
        QByteArray payload;
        int qos = 0;
        bool retained = false;
        qint64 receivedMs = 0;
        QJsonObject document() const;
    };

    MqttTestClient();
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient &) = delete;
    MqttTestClient &operator=(const MqttTestClient &) = delete;

    void setCredentials(const QString &user, const QString &password);
    void setCaFile(const QString &caFile);
    // Connects to 127.0.0.1 and waits for the broker's answer.
    bool connectTo(quint16 port, int timeoutMs = 10000);
    // Subscribes at QoS 2 (each message then keeps its publisher's QoS) and waits for the broker's answer.
    bool subscribe(const QString &topic, int timeoutMs = 10000);
    bool publish(const QString &topic, const QByteArray &payload, int qos = 1, bool retain = false);

    QList<Message> messages() const;
    // Index of the first message from `from` on that is on `topic` and matches, or -1.
    int find(const QString &topic, const std::function<bool(const Message &)> &matches = {}, int from = 0) const;
    int count() const;
    qint64 now() const { return m_clock.elapsed(); }

private:
    static void onConnect(mosquitto *mosq, void *self, int code);
    static void onSubscribe(mosquitto *mosq, void *self, int mid, int count, const int *granted);
    static void onMessage(mosquitto *mosq, void *self, const mosquitto_message *message);

    mosquitto *m_mosq = nullptr;
    bool m_looping = false;
    std::atomic<int> m_connack{-1};
    std::atomic<int> m_subacks{0};
    mutable QMutex m_mutex;
    QList<Message> m_messages;
    QElapsedTimer m_clock;
};
