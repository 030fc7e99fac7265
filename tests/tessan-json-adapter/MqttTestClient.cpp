/*
 * Wraps a libmosquitto client for tests. The constructor creates a clean-session MQTT 5 client
 * with a random id and registers static callbacks that get `this` as user data. connectTo starts
 * libmosquitto's network thread once and polls until onConnect stores the CONNACK code; subscribe
 * likewise polls until onSubscribe raises the SUBACK counter. onMessage runs on the network thread
 * and appends under m_mutex, which messages(), find() and count() also take. All timestamps come
 * from m_clock, so now() and receivedMs can be compared.
 */
#include "MqttTestClient.h"
#include "MosquittoLibrary.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QThread>
#include <QUuid>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace {

// Checks the condition first, then sleeps 5 ms between checks on the calling thread. With a
// timeout of 0 the condition is checked once, and the wait fails if it is false.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

QJsonObject MqttTestClient::Message::document() const
{
    // A payload that is not a JSON object gives an empty object.
    return QJsonDocument::fromJson(payload).object();
}

MqttTestClient::MqttTestClient()
{
    MosquittoLibrary::ensureInitialised();
    m_clock.start();
    // The id is "test-" plus the first 16 of the UUID's 32 hex digits, so clients in parallel
    // tests get distinct ids on the broker.
    const QByteArray id = "test-" + QUuid::createUuid().toByteArray(QUuid::Id128).left(16);
    m_mosq = mosquitto_new(id.constData(), true, this);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m_mosq, &MqttTestClient::onConnect);
    mosquitto_subscribe_callback_set(m_mosq, &MqttTestClient::onSubscribe);
    mosquitto_message_callback_set(m_mosq, &MqttTestClient::onMessage);
}

MqttTestClient::~MqttTestClient()
{
    // Only a started loop needs ending. The disconnect comes first so that the non-forced
    // loop_stop can see the thread finish.
    if (m_looping) {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
    }
    mosquitto_destroy(m_mosq);
}

void MqttTestClient::setCredentials(const QString &user, const QString &password)
{
    mosquitto_username_pw_set(m_mosq, user.toUtf8().constData(), password.toUtf8().constData());
}

void MqttTestClient::setCaFile(const QString &caFile)
{
    mosquitto_tls_set(m_mosq, QFile::encodeName(caFile).constData(), nullptr, nullptr, nullptr, nullptr);
}

bool MqttTestClient::connectTo(quint16 port, int timeoutMs)
{
    // Reset so that the wait below ends only on this attempt's CONNACK, not on an earlier one.
    m_connack = -1;
    if (mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        return false;
    // The network thread is started at most once; a later connectTo reuses it.
    if (!m_looping) {
        if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS)
            return false;
        m_looping = true;
    }
    // Fails on timeout and also on a refusal, such as bad credentials, where the broker answers
    // with a nonzero code.
    return waitFor([this] { return m_connack >= 0; }, timeoutMs) && m_connack == 0;
}

bool MqttTestClient::subscribe(const QString &topic, int timeoutMs)
{
    // Snapshot of the SUBACK counter; the wait ends at the next SUBACK that arrives.
    const int before = m_subacks;
    if (mosquitto_subscribe_v5(m_mosq, nullptr, topic.toUtf8().constData(), 2, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                               nullptr)
        != MOSQ_ERR_SUCCESS)
        return false;
    return waitFor([this, before] { return m_subacks > before; }, timeoutMs);
}

bool MqttTestClient::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    // True once libmosquitto has accepted the message for sending; this does not wait for the
    // broker's acknowledgement.
    return mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), qos,
                             retain)
           == MOSQ_ERR_SUCCESS;
}

QList<MqttTestClient::Message> MqttTestClient::messages() const
{
    QMutexLocker lock(&m_mutex);
    // Returns a copy taken under the lock, because the network thread may append at any time.
    return m_messages;
}

int MqttTestClient::find(const QString &topic, const std::function<bool(const Message &)> &matches, int from) const
{
    QMutexLocker lock(&m_mutex);
    const QByteArray wanted = topic.toUtf8();
    // A `from` at or past the end gives -1; an empty `matches` makes the topic the only criterion.
    for (int i = from; i < m_messages.size(); ++i) {
        const Message &message = m_messages.at(i);
        if (message.topic == wanted && (!matches || matches(message)))
            return i;
    }
    return -1;
}

int MqttTestClient::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_messages.size();
}

void MqttTestClient::onConnect(mosquitto *, void *self, int code)
{
    // Runs on the network thread; the atomic store makes the code visible to waitFor in connectTo.
    static_cast<MqttTestClient *>(self)->m_connack = code;
}

void MqttTestClient::onSubscribe(mosquitto *, void *self, int, int, const int *)
{
    ++static_cast<MqttTestClient *>(self)->m_subacks;
}

void MqttTestClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttTestClient *>(self);
    Message received{QByteArray(message->topic),
                     QByteArray(static_cast<const char *>(message->payload), message->payloadlen), message->qos,
                     message->retain, client->m_clock.elapsed()};
    // The message is built outside the lock, so the lock is held only for the append.
    QMutexLocker lock(&client->m_mutex);
    client->m_messages.append(received);
}
