/*
 * Drives one libmosquitto client from the Qt event loop instead of the library's own thread.
 * Socket notifiers call the library's read and write steps, and a one-second timer calls its
 * housekeeping step. The static callbacks run inside those library calls and only record into
 * members: the CONNACK, acknowledged mids, received messages and a failure reason.
 * doAfterLibraryCall, or a queued doHandleEvents after publish and subscribe, later turns those
 * records into signals. Any failure goes through doFail, which emits what was pending, destroys
 * the instance and arms the retry timer with a doubling delay; disconnectWith instead drives the
 * library synchronously until a deadline.
 */
#include "MqttClient.h"
#include "log.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <utility>

namespace {

// The library's texts end with a full stop; the log lines go on after them.
QString withoutFullStop(const char *text)
{
    // Only one trailing full stop is chopped, so "Connection refused." becomes "Connection
    // refused".
    QString reason = QString::fromUtf8(text);
    if (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    return reason;
}

// MOSQ_ERR_ERRNO means the cause is in errno, which is why every caller saves errno right after
// the library call, before logging or Qt calls can overwrite it.
QString reasonOf(int code, int savedErrno)
{
    if (code == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    return withoutFullStop(mosquitto_strerror(code));
}

// Negative codes of the library say "not yet", not "failed".
bool isFailure(int code)
{
    // Zero and every negative code pass, so callers treat the negative ones like success.
    return code > MOSQ_ERR_SUCCESS;
}

} // namespace

// The timers are children as well as members, so moving the owner to another thread carries them
// along.
MqttClient::MqttClient(const MqttSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_miscTimer(this)
    , m_retryTimer(this)
    , m_connectTimer(this)
{
    // Repeats every s_miscIntervalMs (1000 ms) while an instance exists; started in doAttempt and
    // stopped in doTearDown.
    m_miscTimer.setInterval(s_miscIntervalMs);
    connect(&m_miscTimer, &QTimer::timeout, this, &MqttClient::onMiscTimer);
    m_retryTimer.setSingleShot(true);
    // Fires once per failure, at the delay doFail chose, and starts a fresh attempt.
    connect(&m_retryTimer, &QTimer::timeout, this, &MqttClient::doAttempt);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(s_connectTimeoutMs);
    // With 10000 ms the reason reads "no answer within 10 s"; an accepted CONNACK or a tear-down
    // stops it first.
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        doFail(QStringLiteral("no answer within %1 s").arg(s_connectTimeoutMs / 1000));
    });
}

MqttClient::~MqttClient()
{
    // doTearDown emits no signal and sends no DISCONNECT.
    doTearDown();
}

void MqttClient::start()
{
    // A second call while an instance exists or a retry is pending does nothing, so there is never
    // more than one attempt in progress.
    if (!m_mosq && !m_retryTimer.isActive())
        doAttempt();
}

void MqttClient::setWill(const QByteArray &topic, const QByteArray &payload)
{
    // Only stored; doAttempt applies it to the next instance it makes, and aboutToConnect is
    // emitted before that, so a receiver may set it there.
    m_willTopic = topic;
    m_willPayload = payload;
}

MqttClient::Handover MqttClient::publish(const QByteArray &topic, const QByteArray &payload, bool retain, int *mid)
{
    if (!m_connected)
        return Handover::NotConnected;
    // The library fills `mid`; the same number later comes back through onPublishCallback.
    const int code = mosquitto_publish(m_mosq, mid, topic.constData(), payload.size(), payload.constData(),
                                       m_settings.qos, retain);
    const int savedErrno = errno;
    switch (code) {
    case MOSQ_ERR_SUCCESS:
        break;
    // These codes concern the message itself, so retrying would fail again; the caller is told to
    // drop it.
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
        logWarning(QStringLiteral("The MQTT library refuses a document of %1 bytes for %2: %3; it is dropped.")
                       .arg(payload.size())
                       .arg(QString::fromUtf8(topic), reasonOf(code, savedErrno)));
        return Handover::Rejected;
    default:
        // A write that fails here ends the connection; the caller keeps the document.
        if (m_failure.isEmpty())
            m_failure = reasonOf(code, savedErrno);
        break;
    }
    // A QoS 0 publish may already have been written and its callback run inside the call; the
    // events are passed on through a queued call, and the write notifier is enabled if bytes are
    // still pending.
    doScheduleEvents();
    doWatchSocket();
    return code == MOSQ_ERR_SUCCESS ? Handover::Taken : Handover::NotConnected;
}

bool MqttClient::subscribe(const QByteArray &topic)
{
    if (!m_connected)
        return false;
    const int code = mosquitto_subscribe(m_mosq, nullptr, topic.constData(), m_settings.qos);
    const int savedErrno = errno;
    // Only the first reason is kept; it is reported later through doHandleEvents and doFail.
    if (isFailure(code) && m_failure.isEmpty())
        m_failure = reasonOf(code, savedErrno);
    doScheduleEvents();
    doWatchSocket();
    return code == MOSQ_ERR_SUCCESS;
}

void MqttClient::disconnectWith(const QByteArray &topic, const QByteArray &payload, bool retain, int timeoutMs)
{
    // Stops a pending retry, so nothing reconnects after the goodbye.
    m_retryTimer.stop();
    if (m_connected) {
        int mid = 0;
        const int published = mosquitto_publish(m_mosq, &mid, topic.constData(), payload.size(), payload.constData(),
                                                m_settings.qos, retain);
        // One deadline covers both the wait for the acknowledgement and the writing of DISCONNECT:
        // with 3000 ms and 1200 ms spent waiting, about 1800 ms remain for the writes.
        const QDeadlineTimer deadline(timeoutMs);
        // The broker's acknowledgements are read before the goodbye: a socket
        // closed with unread bytes is reset, and the broker, never reading the
        // DISCONNECT behind them, takes the connection for lost.
        if (published == MOSQ_ERR_SUCCESS && m_settings.qos > 0) {
            // At QoS 0 there is no acknowledgement, so this wait is skipped; onPublishCallback
            // appends the mid and ends it. The timeout is at least 1 ms.
            while (m_mosq && !m_publishedMids.contains(mid) && !deadline.hasExpired()) {
                if (isFailure(mosquitto_loop(m_mosq, int(qMax<qint64>(1, deadline.remainingTime())), 1)))
                    break;
            }
        }
        // Only queues the DISCONNECT packet; the loop below writes it.
        mosquitto_disconnect(m_mosq);
        while (m_mosq && mosquitto_want_write(m_mosq) && !deadline.hasExpired()) {
            // The socket is -1 once the library has closed the connection, and then there is
            // nothing left to flush.
            pollfd watched{mosquitto_socket(m_mosq), POLLOUT, 0};
            if (watched.fd < 0)
                break;
            ::poll(&watched, 1, int(deadline.remainingTime()));
            if (isFailure(mosquitto_loop_write(m_mosq, 1)))
                break;
        }
        // Logged once the loops end, whether or not every byte left before the deadline.
        logInfo(QStringLiteral("Disconnected from MQTT broker %1.").arg(highlight(m_settings.address())));
    }
    // What the callbacks recorded during the goodbye is dropped, so no published, messageReceived
    // or failure is reported for it.
    m_connackArrived = false;
    m_publishedMids.clear();
    m_messages.clear();
    m_failure.clear();
    // No retry follows, since the retry timer was stopped and doFail is not called.
    doTearDown();
}

void MqttClient::onConnectCallback(mosquitto *, void *self, int code)
{
    // `self` is the pointer passed to mosquitto_new, this client.
    auto *client = static_cast<MqttClient *>(self);
    // The code is judged later in doEmitEvents; 0 makes the client connected.
    client->m_connackArrived = true;
    client->m_connackCode = code;
    // The broker's refusal says more than the closed connection that follows it.
    if (code != 0)
        client->m_failure = withoutFullStop(mosquitto_connack_string(code));
}

void MqttClient::onDisconnectCallback(mosquitto *, void *self, int code)
{
    auto *client = static_cast<MqttClient *>(self);
    // A reason recorded earlier, such as the refusal from onConnectCallback, is kept.
    if (client->m_failure.isEmpty())
        client->m_failure = code == MOSQ_ERR_KEEPALIVE ? QStringLiteral("no answer to keep-alive")
                                                      : QStringLiteral("connection lost");
}

void MqttClient::onPublishCallback(mosquitto *, void *self, int mid)
{
    // Several mids may collect before doEmitEvents passes them on in arrival order.
    static_cast<MqttClient *>(self)->m_publishedMids.append(mid);
}

void MqttClient::onMessageCallback(mosquitto *, void *self, const mosquitto_message *message)
{
    // Topic and payload are copied, since the library frees the message once the callback returns.
    static_cast<MqttClient *>(self)->m_messages.append(
        {QByteArray(message->topic),
         QByteArray(static_cast<const char *>(message->payload), message->payloadlen), message->retain});
}

void MqttClient::onLogCallback(mosquitto *, void *self, int level, const char *text)
{
    // Only error-level lines are kept, and a later one replaces an earlier one; doFail appends it
    // to the reason and then clears it.
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttClient *>(self)->m_libraryError = QString::fromUtf8(text);
}

void MqttClient::doAttempt()
{
    // An error line from the previous attempt must not be attached to this attempt's reason.
    m_libraryError.clear();
    emit aboutToConnect();
    const QByteArray clientId = m_settings.clientId.toUtf8();
    // The second argument asks for a clean session, so subscriptions do not survive a
    // reconnection; `this` is the pointer every callback receives.
    m_mosq = mosquitto_new(clientId.constData(), true, this);
    if (!m_mosq) {
        doFail(QStringLiteral("the library could not make a client: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnectCallback);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::onDisconnectCallback);
    mosquitto_publish_callback_set(m_mosq, &MqttClient::onPublishCallback);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessageCallback);
    mosquitto_log_callback_set(m_mosq, &MqttClient::onLogCallback);
    if (!m_willTopic.isEmpty())
        mosquitto_will_set(m_mosq, m_willTopic.constData(), m_willPayload.size(), m_willPayload.constData(),
                           m_settings.qos, true);
    if (!m_settings.username.isEmpty()) {
        const QByteArray user = m_settings.username.toUtf8();
        const QByteArray password = m_settings.password.toUtf8();
        // An empty password is passed as null, so only the user name is sent.
        mosquitto_username_pw_set(m_mosq, user.constData(), password.isEmpty() ? nullptr : password.constData());
    }
    if (!m_settings.caFile.isEmpty()) {
        const QByteArray caFile = QFile::encodeName(m_settings.caFile);
        // Only a CA file is given, so the broker's certificate is checked but no client
        // certificate is presented.
        const int code = mosquitto_tls_set(m_mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            doFail(QStringLiteral("TLS with %1: %2").arg(m_settings.caFile, reasonOf(code, errno)));
            return;
        }
    }
    // Started before the call, so the ten seconds count from the start of the attempt.
    m_connectTimer.start();
    const QByteArray host = m_settings.host.toUtf8();
    // Returns without waiting for the CONNACK, which arrives later through onReadable and
    // onConnectCallback.
    const int code = mosquitto_connect_async(m_mosq, host.constData(), m_settings.port, m_settings.keepAliveSeconds);
    const int savedErrno = errno;
    if (isFailure(code)) {
        doFail(reasonOf(code, savedErrno));
        return;
    }
    // Housekeeping and socket watching begin only after the connect call has gone through.
    m_miscTimer.start();
    doWatchSocket();
}

void MqttClient::doAfterLibraryCall(int code, int savedErrno)
{
    // Events are handled at once here, not queued, because this runs from notifier and timer
    // slots.
    if (isFailure(code) && m_failure.isEmpty())
        m_failure = reasonOf(code, savedErrno);
    doHandleEvents();
    // doFail may have destroyed the instance during doHandleEvents.
    if (m_mosq)
        doWatchSocket();
}

void MqttClient::doScheduleEvents()
{
    // publish() is called by the receivers of these signals: what it records is passed on later.
    if (m_eventsScheduled || (!m_connackArrived && m_publishedMids.isEmpty() && m_messages.isEmpty() && m_failure.isEmpty()))
        return;
    m_eventsScheduled = true;
    QMetaObject::invokeMethod(this, &MqttClient::doHandleEvents, Qt::QueuedConnection);
}

void MqttClient::doHandleEvents()
{
    // Cleared first, so records made by the receivers of the emits schedule a new call.
    m_eventsScheduled = false;
    // Events go out before the failure, so a message acknowledged just before the loss still
    // reaches the receivers.
    doEmitEvents();
    if (!m_failure.isEmpty())
        doFail(std::exchange(m_failure, QString()));
}

void MqttClient::doEmitEvents()
{
    // A refused CONNACK also recorded a failure, which doHandleEvents passes to doFail.
    if (m_connackArrived) {
        m_connackArrived = false;
        if (m_connackCode == 0 && m_failure.isEmpty()) {
            m_connectTimer.stop();
            m_connected = true;
            // The backoff starts over, so the next loss retries after 1000 ms.
            m_retryMs = s_firstRetryMs;
            m_link = Link::Up;
            // Cleared so that the next failure is logged even if its reason is the same as before.
            m_loggedReason.clear();
            logInfo(QStringLiteral("Connected to MQTT broker %1 as %2; publishing under %3/.")
                        .arg(highlight(m_settings.address()), highlight(m_settings.clientId),
                             highlight(m_settings.topicPrefix)));
            emit connected();
        }
    }
    // The lists are emptied before the emits, so receivers that publish again record into fresh
    // lists and nothing is emitted twice.
    const QList<int> mids = std::exchange(m_publishedMids, {});
    for (const int mid : mids)
        emit published(mid);
    const QList<Message> messages = std::exchange(m_messages, {});
    for (const Message &message : messages)
        emit messageReceived(message.topic, message.payload, message.retained);
}

void MqttClient::doFail(QString reason)
{
    // Mids acknowledged before the loss are passed on first, so receivers do not count them among
    // the undelivered.
    doEmitEvents();
    // Anything recorded during those emits is dropped; this call already reports the failure.
    m_failure.clear();
    // For example, "connection lost" with the library line L becomes "connection lost (L)".
    if (!m_libraryError.isEmpty())
        reason += QStringLiteral(" (%1)").arg(std::exchange(m_libraryError, QString()));
    // Read before doTearDown clears m_connected.
    const bool wasConnected = m_connected;
    doTearDown();
    // The text uses the delay before it doubles, so the first failure says "1 s".
    const QString retry = QStringLiteral("trying again in %1 s, then less often, up to every %2 s")
                              .arg(m_retryMs / 1000)
                              .arg(s_lastRetryMs / 1000);
    if (wasConnected) {
        logWarning(QStringLiteral("Lost MQTT broker %1: %2; documents wait (a bounded number), %3.")
                       .arg(highlight(m_settings.address()), reason, retry));
    } else if (m_link != Link::Down || reason != m_loggedReason) {
        logWarning(QStringLiteral("Unable to connect to MQTT broker %1: %2; %3.")
                       .arg(highlight(m_settings.address()), reason, retry));
    }
    m_link = Link::Down;
    m_loggedReason = reason;
    // Delays run 1000, 2000, 4000, 8000, 16000, 32000 ms, then 64000 is capped to 60000 and stays
    // there.
    m_retryTimer.start(m_retryMs);
    m_retryMs = qMin(m_retryMs * 2, s_lastRetryMs);
    // Emitted only after a real connection, once the teardown is done and the retry is armed.
    if (wasConnected)
        emit disconnected();
}

void MqttClient::doTearDown()
{
    m_connectTimer.stop();
    m_miscTimer.stop();
    // The notifiers go before the socket closes.
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    // Reset so that doWatchSocket makes new notifiers even if the next socket has the same number.
    m_socket = -1;
    if (m_mosq) {
        // Destroying the instance also closes its socket.
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_connected = false;
}

void MqttClient::doWatchSocket()
{
    const int socket = m_mosq ? mosquitto_socket(m_mosq) : -1;
    // The socket changes from -1 once a connect starts, and changes again after each new attempt.
    if (socket != m_socket) {
        delete m_readNotifier;
        m_readNotifier = nullptr;
        delete m_writeNotifier;
        m_writeNotifier = nullptr;
        m_socket = socket;
        if (socket >= 0) {
            m_readNotifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
            connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttClient::onReadable);
            m_writeNotifier = new QSocketNotifier(socket, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttClient::onWritable);
        }
    }
    // Enabled only while the library has bytes to send; otherwise an always writable socket would
    // wake the loop over and over.
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttClient::onReadable()
{
    if (!m_mosq)
        return;
    // At most one packet per readable event.
    const int code = mosquitto_loop_read(m_mosq, 1);
    doAfterLibraryCall(code, errno);
}

void MqttClient::onWritable()
{
    if (!m_mosq)
        return;
    const int code = mosquitto_loop_write(m_mosq, 1);
    doAfterLibraryCall(code, errno);
}

void MqttClient::onMiscTimer()
{
    if (!m_mosq)
        return;
    // Keep-alive; a connection it finds dead is reported through the disconnect callback.
    mosquitto_loop_misc(m_mosq);
    // Success is passed, so only what the callbacks recorded, such as a keep-alive loss, is acted
    // on.
    doAfterLibraryCall(MOSQ_ERR_SUCCESS, 0);
}
