/*
 * Sits between MqttJsonSender and MqttClient in the MQTT thread. Each document is classified by
 * kind, queued in an MqttOutbox and drained into the client while it is connected, with at most
 * s_maxInFlight handed over but not yet confirmed. A published mid frees its entry, and a
 * disconnection puts the unconfirmed ones back in front of the queue. The last STATE document is
 * kept to build the offline state for the will and the goodbye. Messages on the commands topic are
 * either passed up as commandReceived or answered with an error document.
 */
#include "MqttPublisher.h"
#include "MqttClient.h"
#include "log.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

namespace {

const QString s_keyName = QStringLiteral("name");
const QString s_keyError = QStringLiteral("error");
const QString s_keyStateCode = QStringLiteral("state_code");
const QString s_keyStateTime = QStringLiteral("state_time");
const QString s_keySensorId = QStringLiteral("sensor_id");

} // namespace

MqttPublisher::MqttPublisher(const MqttSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_client(new MqttClient(settings, this))
    , m_commandsTopic(settings.topic("commands"))
{
    // Until the radar is heard from, the will and the goodbye still say "offline".
    m_lastState = offlineState(QByteArray());
    connect(m_client, &MqttClient::aboutToConnect, this,
            [this] { m_client->setWill(topicOf(MqttOutbox::State), offlineState(m_lastState)); });
    connect(m_client, &MqttClient::connected, this, &MqttPublisher::onConnected);
    connect(m_client, &MqttClient::disconnected, this, &MqttPublisher::onDisconnected);
    connect(m_client, &MqttClient::published, this, &MqttPublisher::onPublished);
    connect(m_client, &MqttClient::messageReceived, this, &MqttPublisher::onMessage);
}

MqttPublisher::~MqttPublisher() = default;

MqttOutbox::Kind MqttPublisher::kindOf(const QByteArray &document)
{
    // Invalid JSON, or JSON that is not an object, gives an empty object and so counts as a
    // Result.
    const QJsonObject object = QJsonDocument::fromJson(document).object();
    const QString name = object.value(s_keyName).toString();
    if (name == QLatin1String("STATE"))
        return MqttOutbox::State;
    if (name == QLatin1String("OBJECTS"))
        return MqttOutbox::Objects;
    if (object.contains(s_keyError))
        return MqttOutbox::Error;
    return MqttOutbox::Result;
}

QByteArray MqttPublisher::offlineState(const QByteArray &lastState)
{
    // Keeps every field of the last state and overrides name, state_code and state_time.
    QJsonObject state = QJsonDocument::fromJson(lastState).object();
    state.insert(s_keyName, QStringLiteral("STATE"));
    state.insert(s_keyStateCode, 0);
    // As the adapter writes its times: ISO 8601 with milliseconds at the local offset.
    const QDateTime now = QDateTime::currentDateTime();
    state.insert(s_keyStateTime, now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs));
    if (!state.contains(s_keySensorId))
        state.insert(s_keySensorId, QString());
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

void MqttPublisher::start()
{
    m_client->start();
}

void MqttPublisher::publishDocument(const QByteArray &document)
{
    const MqttOutbox::Kind kind = kindOf(document);
    // Remembered before queuing, so the will and the goodbye use it even if the outbox drops it.
    if (kind == MqttOutbox::State)
        m_lastState = document;
    doQueue(kind, document);
}

void MqttPublisher::stop()
{
    // Only this offline state is sent; documents still waiting in the outbox are not published.
    m_client->disconnectWith(topicOf(MqttOutbox::State), offlineState(m_lastState), true, s_goodbyeTimeoutMs);
    // Ends this thread's loop, which lets the wait in MqttJsonSender::finish return.
    QThread::currentThread()->quit();
}

QByteArray MqttPublisher::topicOf(MqttOutbox::Kind kind) const
{
    switch (kind) {
    case MqttOutbox::State: return m_settings.topic("state");
    case MqttOutbox::Objects: return m_settings.topic("objects");
    case MqttOutbox::Result: return m_settings.topic("results");
    case MqttOutbox::Error: return m_settings.topic("errors");
    }
    // The result topic also serves a Kind value outside the four cases.
    return m_settings.topic("results");
}

void MqttPublisher::doQueue(MqttOutbox::Kind kind, const QByteArray &document)
{
    const int dropped = m_outbox.push({kind, document});
    // Warned only at the first drop since the last connection; onConnected logs the total.
    if (dropped > 0 && m_dropped == 0)
        logWarning(QStringLiteral("The MQTT broker takes no more documents for now: the oldest waiting ones are "
                                  "dropped (at most the latest STATE, %1 OBJECTS and %2 results and errors wait).")
                       .arg(MqttOutbox::s_maxObjects)
                       .arg(MqttOutbox::s_maxReplies));
    m_dropped += dropped;
    doDrain();
}

void MqttPublisher::doDrain()
{
    // Stops when the client is down, the in-flight bound is reached or the outbox is empty;
    // onPublished makes room and calls again.
    while (m_client->isConnected() && m_inFlight.size() < s_maxInFlight && !m_outbox.isEmpty()) {
        const MqttOutbox::Entry &entry = m_outbox.first();
        int mid = 0;
        // Only STATE is retained, so a new subscriber gets the latest state at once.
        switch (m_client->publish(topicOf(entry.kind), entry.payload, entry.kind == MqttOutbox::State, &mid)) {
        case MqttClient::Handover::Taken:
            // Kept until its mid comes back, so a loss can put it back in the outbox.
            m_inFlight.append({mid, m_outbox.takeFirst()});
            break;
        case MqttClient::Handover::Rejected:
            // A rejected document is dropped without being added to m_dropped.
            m_outbox.takeFirst();
            break;
        case MqttClient::Handover::NotConnected:
            // The document stays at the front for the next drain.
            return;
        }
    }
}

void MqttPublisher::doRefuseCommand(const QString &reason)
{
    // The first refusal is logged, then at most one per s_refusalLogIntervalMs; every refusal is
    // still answered on the errors topic.
    if (!m_refusalLogged.isValid() || m_refusalLogged.elapsed() >= s_refusalLogIntervalMs) {
        m_refusalLogged.start();
        logWarning(QStringLiteral("%1 (said on %2; such refusals are logged once a minute).")
                       .arg(reason, highlight(QString::fromUtf8(topicOf(MqttOutbox::Error)))));
    }
    // The answer is {"error": reason}, which kindOf classes as Error.
    doQueue(MqttOutbox::Error, QJsonDocument(QJsonObject{{s_keyError, reason}}).toJson(QJsonDocument::Compact));
}

void MqttPublisher::onConnected()
{
    if (m_dropped > 0)
        logInfo(QStringLiteral("%1 documents were dropped while the MQTT broker took none.").arg(highlight(m_dropped)));
    m_dropped = 0;
    // Subscribed also when commands are not allowed, so that a sender learns why nothing happens.
    m_client->subscribe(m_commandsTopic);
    doDrain();
}

void MqttPublisher::onDisconnected()
{
    QList<MqttOutbox::Entry> undelivered;
    // In-flight entries are in hand-over order, so their order survives restore.
    for (const InFlight &message : qAsConst(m_inFlight))
        undelivered.append(message.entry);
    m_inFlight.clear();
    // Putting them back can break the bounds; the documents trimmed then are counted as dropped.
    m_dropped += m_outbox.restore(undelivered);
}

void MqttPublisher::onPublished(int mid)
{
    // An unknown mid, for example one cleared by an earlier disconnection, changes nothing.
    for (int i = 0; i < m_inFlight.size(); ++i) {
        if (m_inFlight.at(i).mid == mid) {
            m_inFlight.removeAt(i);
            break;
        }
    }
    doDrain();
}

void MqttPublisher::onMessage(const QByteArray &topic, const QByteArray &payload, bool retained)
{
    // An empty message only clears a retained one.
    if (topic != m_commandsTopic || payload.isEmpty())
        return;
    // A retained command would run again at every reconnection.
    if (retained) {
        doRefuseCommand(QStringLiteral("A retained message on %1 is not run as a command; publish commands without "
                                       "the retain flag (mosquitto_pub -r -n -t %1 clears it)")
                            .arg(QString::fromUtf8(topic)));
        return;
    }
    if (!m_settings.allowCommands) {
        doRefuseCommand(QStringLiteral("Commands over MQTT are not allowed here (mqtt.allow_commands is false); "
                                       "the command was ignored"));
        return;
    }
    // The payload is passed on unchanged, through the queued connection to the sender's thread.
    emit commandReceived(payload);
}
