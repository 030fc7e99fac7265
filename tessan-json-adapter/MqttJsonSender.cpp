/*
 * Runs an MqttPublisher in a thread of its own and reaches it only through queued signals:
 * documents go out through documentReady, the stop request through stopRequested, and commands
 * come back through commandReceived into sendDataToDevice. start checks the settings first and
 * initialises libmosquitto once per process. finish waits a bounded time for the thread to end.
 */
#include "MqttJsonSender.h"
#include "MosquittoLibrary.h"
#include "MqttPublisher.h"
#include "MqttSettings.h"
#include "log.h"

#include <QThread>

MqttJsonSender::MqttJsonSender(QObject *parent)
    : IJsonSender(parent)
{
}

MqttJsonSender::~MqttJsonSender()
{
    // finish returns at once if the sender never started or has already finished.
    finish();
}

bool MqttJsonSender::checkConfiguration(const QJsonObject &config, QJsonObject *effective)
{
    MqttSettings settings;
    if (!MqttSettings::read(config, &settings))
        return false;
    if (effective)
        *effective = settings.effective();
    return true;
}

bool MqttJsonSender::start(const QJsonObject &config)
{
    // A second start while the thread exists is refused.
    if (m_thread)
        return false;
    MqttSettings settings;
    if (!MqttSettings::read(config, &settings))
        return false;
    MosquittoLibrary::ensureInitialised();
    logInfo(QStringLiteral("Starting MQTT output to %1 under %2/ (commands %3).")
                .arg(highlight(settings.address()), highlight(settings.topicPrefix),
                     settings.allowCommands ? QStringLiteral("allowed") : QStringLiteral("refused")));

    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("mqtt"));
    // Made here, then handed to the thread, where it is also destroyed.
    m_publisher = new MqttPublisher(settings);
    m_publisher->moveToThread(m_thread);
    connect(m_thread, &QThread::started, m_publisher, &MqttPublisher::start);
    // The publisher is deleted in its own thread once that thread's loop ends.
    connect(m_thread, &QThread::finished, m_publisher, &QObject::deleteLater);
    connect(this, &MqttJsonSender::documentReady, m_publisher, &MqttPublisher::publishDocument, Qt::QueuedConnection);
    connect(this, &MqttJsonSender::stopRequested, m_publisher, &MqttPublisher::stop, Qt::QueuedConnection);
    connect(m_publisher, &MqttPublisher::commandReceived, this, &IJsonSender::sendDataToDevice, Qt::QueuedConnection);
    m_thread->start();
    return true;
}

void MqttJsonSender::finish()
{
    if (!m_thread)
        return;
    // stop runs in the publisher's thread, says goodbye and quits that thread's loop; the wait
    // lasts at most 5000 ms.
    emit stopRequested();
    if (!m_thread->wait(s_stopTimeoutMs)) {
        // Only a name look-up of the library blocks that long; the process is ending anyway, and
        // destroying a running thread would abort it.
        logWarning(QStringLiteral("The MQTT connection did not end within %1 s; left behind.").arg(s_stopTimeoutMs / 1000));
        // Detached so that this object's destruction does not delete a thread that is still
        // running.
        m_thread->setParent(nullptr);
    } else {
        delete m_thread;
    }
    m_thread = nullptr;
    m_publisher = nullptr;
}

void MqttJsonSender::handleDataFromDevice(const QByteArray &data)
{
    // Queued to the publisher's thread, so it returns without waiting for the broker.
    emit documentReady(data);
}
