/*
 * Connects to tessan-server through a radar client chosen by protocol, logs connection, server and
 * radar state changes, and prints decoded frames. Object data collected between frameStarted and
 * frameFinished is printed for one frame in every printEvery, up to a frame limit. With querying
 * on, the first Working state sends three info requests, and their answers or failures count
 * m_answersPending down. doCheckDone exits with 0 once frames and answers are complete. Without a
 * frame limit, only the deadline or a failed connect ends the run. doFinish runs once and emits
 * done.
 */
#include "TessanMonitor.h"

#include "TessanSerialKelmProtocolClient.h"
#include "TessanSerialVelkProtocolClient.h"
#include "log.h"

#include <cmath>

namespace {

QString radarStateText(int state)
{
    switch (state) {
    case ITessanClient::Unsupported: return QStringLiteral("unsupported messages (wrong protocol version?)");
    case ITessanClient::Offline: return QStringLiteral("offline");
    case ITessanClient::Busy: return QStringLiteral("busy");
    case ITessanClient::Working: return QStringLiteral("working");
    default: return QStringLiteral("unknown (%1)").arg(state);
    }
}

QString commandStateText(int state)
{
    switch (state) {
    case ITessanClient::Cancelled: return QStringLiteral("cancelled");
    case ITessanClient::Queued: return QStringLiteral("queued");
    case ITessanClient::Sent: return QStringLiteral("sent");
    case ITessanClient::Succeeded: return QStringLiteral("succeeded");
    case ITessanClient::Failed: return QStringLiteral("failed");
    default: return QString::number(state);
    }
}

} // namespace

TessanMonitor::TessanMonitor(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_client(options.protocol == rtvp::KelmProtocol ? static_cast<ITessanClient *>(new TessanSerialKelmProtocolClient(this))
                                     : static_cast<ITessanClient *>(new TessanSerialVelkProtocolClient(this)))
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        // Same test as doCheckDone except that a zero frame limit counts as reached here, so a run
        // without a frame limit that hits the time limit exits with 0.
        const bool reached = (m_options.frames == 0 || m_framesPrinted >= m_options.frames)
                             && (!m_options.query || (m_queried && m_answersPending == 0));
        if (!reached)
            logError(QStringLiteral("Time limit reached before the radar delivered what was asked for."));
        doFinish(reached ? 0 : 1);
    });

    connect(m_client, &ITessanClient::connected, this, [this] {
        logInfo(QStringLiteral("Connected to tessan-server %1.").arg(m_options.url.toString()));
    });
    connect(m_client, &ITessanClient::disconnected, this, [this] {
        // After doFinish a disconnection is expected and not warned about.
        if (!m_finished)
            logWarning(QStringLiteral("Connection to tessan-server lost; reconnecting."));
    });
    connect(m_client, &ITessanClient::serverStateChanged, this, [this](int state, const QString &url, const QString &port) {
        // A repeated state is not logged again.
        if (state == m_serverState)
            return;
        m_serverState = state;
        QString where;
        if (!port.isEmpty())
            where = QStringLiteral(" on %1").arg(port);
        if (!url.isEmpty())
            where += QStringLiteral(" via %1").arg(url);
        logInfo(QStringLiteral("Server state: %1%2.").arg(rtvp::serverStateText(state), where));
    });
    connect(m_client, &ITessanClient::usedProtocolChanged, this, [](int protocol) {
        logInfo(QStringLiteral("Radar protocol in use: %1.")
                  .arg(protocol == rtvp::VelkProtocol   ? QStringLiteral("Velk")
                       : protocol == rtvp::KelmProtocol ? QStringLiteral("Kelm")
                                                        : QString::number(protocol)));
    });
    connect(m_client, &ITessanClient::radarStateChanged, this, [this](int state) {
        if (!m_finished)
            onRadarStateChanged(state);
    });
    // Each frame's object list starts empty so that onFrameFinished prints only that frame; frame
    // time, cycle and uptime keep their last values if a frame lacks them.
    connect(m_client, &ITessanClient::frameStarted, this, [this] { m_objects.clear(); });
    connect(m_client, &ITessanClient::frameDateTimeUtc, this, [this](const QDateTime &time) { m_frameTime = time; });
    connect(m_client, &ITessanClient::cycleNumber, this, [this](quint64 number) { m_cycle = number; });
    connect(m_client, &ITessanClient::uptimeInfo, this, [this](int days, int hours, int minutes, int seconds, int ms) {
        // Zero-padded fields: 1 day, 2 h, 3 min, 4 s and 5 ms give "1d 02:03:04.005".
        m_uptime = QStringLiteral("%1d %2:%3:%4.%5")
                       .arg(days)
                       .arg(hours, 2, 10, QLatin1Char('0'))
                       .arg(minutes, 2, 10, QLatin1Char('0'))
                       .arg(seconds, 2, 10, QLatin1Char('0'))
                       .arg(ms, 3, 10, QLatin1Char('0'));
    });
    connect(m_client, &ITessanClient::objectData, this,
            [this](quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length, const QDateTime &) {
                m_objects.append({id, xSpeed, ySpeed, xRange, yRange, length});
            });
    connect(m_client, &ITessanClient::frameFinished, this, &TessanMonitor::onFrameFinished);
    connect(m_client, &ITessanClient::radarCommandStateChanged, this, &TessanMonitor::onCommandStateChanged);
    connect(m_client, &ITessanClient::hardwareInfo, this, [this](const QString &info) {
        logInfo(QStringLiteral("Radar hardware: %1").arg(info));
        // Each answer counts down one of the three requests that doQueryRadar sent.
        --m_answersPending;
        doCheckDone();
    });
    connect(m_client, &ITessanClient::firmwareInfo, this, [this](const QString &info) {
        logInfo(QStringLiteral("Radar firmware: %1").arg(info));
        --m_answersPending;
        doCheckDone();
    });
    connect(m_client, &ITessanClient::frequencyIndex, this, [this](int value) {
        logInfo(QStringLiteral("Radar frequency channel: %1").arg(value));
        --m_answersPending;
        doCheckDone();
    });
}

void TessanMonitor::start()
{
    logInfo(QStringLiteral("Connecting to tessan-server %1...").arg(m_options.url.toString()));
    // The time limit runs from start, connecting included; 0 or less means none.
    if (m_options.timeoutMs > 0)
        m_deadline.start(m_options.timeoutMs);
    int error = 0;
    if (!m_client->connectToServer(m_options.url, 5000, &error)) {
        logCritical(QStringLiteral("Unable to connect (error %1).").arg(error));
        // A zero timer defers the finish, so done is emitted from the event loop after start has
        // returned.
        QTimer::singleShot(0, this, [this] { doFinish(1); });
    }
}

void TessanMonitor::onRadarStateChanged(int state)
{
    logInfo(QStringLiteral("Radar state: %1.").arg(radarStateText(state)));
    // Only the first Working state sends the query; m_queried keeps later Working states from
    // asking again.
    if (state == ITessanClient::Working && m_options.query && !m_queried)
        doQueryRadar();
}

void TessanMonitor::doQueryRadar()
{
    m_queried = true;
    // Matches the three requests below; each answer or failed command decrements it.
    m_answersPending = 3;
    logInfo(QStringLiteral("Asking the radar for its hardware, firmware and frequency channel..."));
    m_client->sendCmdGetHardwareInfo();
    m_client->sendCmdGetFirmwareInfo();
    m_client->sendCmdGetFrequencyIndex();
}

void TessanMonitor::onCommandStateChanged(int command, int state, int error)
{
    // Any failed or cancelled command counts as one answered request, so the run does not wait on
    // it, and on this path the count stops at zero.
    if (state == ITessanClient::Failed || state == ITessanClient::Cancelled) {
        logWarning(QStringLiteral("Radar command 0x%1 %2 (error %3).")
                       .arg(command, 0, 16)
                       .arg(commandStateText(state))
                       .arg(error));
        if (m_answersPending > 0)
            --m_answersPending;
        doCheckDone();
    }
}

void TessanMonitor::onFrameFinished()
{
    // m_framesSeen grows on every frame, so frames 0, N, 2N and so on are printed; a printEvery of
    // 0 or less counts as 1, and with 5 the frames seen as 0, 5 and 10 print.
    if (m_framesSeen++ % quint64(qMax(1, m_options.printEvery)) != 0)
        return;
    // Past the limit, frames are still counted but no longer printed.
    if (m_options.frames > 0 && m_framesPrinted >= m_options.frames)
        return;
    ++m_framesPrinted;
    logInfo(QStringLiteral("Frame %1 UTC, cycle %2, radar uptime %3, %4 road object(s)")
              .arg(m_frameTime.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")))
              .arg(m_cycle)
              .arg(m_uptime)
              .arg(m_objects.size()));
    for (const ObjectLine &o : qAsConst(m_objects)) {
        logInfo(QStringLiteral("  object %1: x %2 m, y %3 m, speed x %4 m/s, y %5 m/s (%6 km/h), length %7 m")
                  .arg(o.id, 3)
                  .arg(o.xRange, 7, 'f', 2)
                  .arg(o.yRange, 7, 'f', 2)
                  .arg(o.xSpeed, 6, 'f', 2)
                  .arg(o.ySpeed, 6, 'f', 2)
                  .arg(std::hypot(o.xSpeed, o.ySpeed) * 3.6, 5, 'f', 1)
                  .arg(o.length, 4, 'f', 1));
    }
    doCheckDone();
}

void TessanMonitor::doCheckDone()
{
    // Without a frame limit the run never finishes here.
    if (m_options.frames == 0 || m_framesPrinted < m_options.frames)
        return;
    // With querying on, waits until the query has been sent and all three requests are answered or
    // failed.
    if (m_options.query && (!m_queried || m_answersPending > 0))
        return;
    doFinish(0);
}

void TessanMonitor::doFinish(int exitCode)
{
    // Guards against a second finish from the deadline, a late answer or a failed connect, so the
    // client is disconnected and done emitted only once.
    if (m_finished)
        return;
    m_finished = true;
    m_deadline.stop();
    m_client->disconnectFromServer();
    emit done(exitCode);
}
