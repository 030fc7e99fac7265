#include "RadarSimulator.h"
#include "log.h"

#include "PtyLine.h"
#include "RadarDevice.h"
#include "RadarFrameEncoder.h"

#include <QTimer>

#include <csignal>

namespace {

// Garbage never contains bytes of 0xA0 and above, so it cannot fake a start or stop sequence.
constexpr int s_garbageByteLimit = 0xA0;
constexpr int s_maxGarbageBytes = 16;

QString hexText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

QString signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGTERM: return QStringLiteral("SIGTERM");
    default: return QString::number(signalNumber);
    }
}

} // namespace

RadarSimulator::RadarSimulator(const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_protocol(settings.protocol)
    , m_framer(m_protocol)
    , m_scene(settings.objectCount)
    , m_line(new PtyLine(this))
    , m_device(new RadarDevice(m_protocol, this))
    , m_timer(new QTimer(this))
    , m_random(0x5EED)
    , m_sending(!settings.silent)
{
    m_device->setBusyEvery(settings.busyEvery);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(qMax(1, settings.intervalMs));
    connect(m_timer, &QTimer::timeout, this, &RadarSimulator::onTick);
    connect(m_line, &PtyLine::dataReceived, this, &RadarSimulator::onLineData);
    connect(m_device, &RadarDevice::restartStarted, this, &RadarSimulator::onRestartStarted);
}

RadarSimulator::~RadarSimulator() = default;

bool RadarSimulator::start()
{
    if (!m_line->open()) {
        m_lastComment = m_line->lastComment();
        return false;
    }
    if (!m_settings.linkPath.isEmpty() && !m_line->createLink(m_settings.linkPath)) {
        m_lastComment = m_line->lastComment();
        return false;
    }
    m_tickClock.start();
    m_uptime.start();
    m_timer->start();

    // Plain text, no colour codes: scripts read the line name from here.
    logInfo(QStringLiteral("Radar simulator ready on %1 (%2 protocol).")
                .arg(m_line->slaveName(), m_protocol.name()));
    if (!m_settings.linkPath.isEmpty()) {
        logInfo(QStringLiteral("Link %1 points to the line.").arg(highlight(m_settings.linkPath)));
    }
    logInfo(QStringLiteral("A data packet every %1 with %2 road objects.")
                .arg(highlight(QStringLiteral("%1 ms").arg(m_timer->interval())), highlight(m_scene.objects().size())));
    if (!m_sending) {
        logInfo(QStringLiteral("Data packets are paused; type \"resume\" to start them."));
    }
    return true;
}

void RadarSimulator::handleConsoleLine(const QString &line)
{
    const QString command = line.trimmed().toLower();
    if (command.isEmpty())
        return;
    if (command == QLatin1String("pause")) {
        if (m_sending)
            logInfo(QStringLiteral("Data packets paused: the radar looks lost."));
        m_sending = false;
    } else if (command == QLatin1String("resume")) {
        if (!m_sending)
            logInfo(QStringLiteral("Data packets resumed."));
        m_sending = true;
    } else if (command == QLatin1String("quit")) {
        logInfo(QStringLiteral("Quitting on request."));
        emit quitRequested();
    } else {
        logWarning(QStringLiteral("Unknown console command %1; the commands are pause, resume and quit.")
                       .arg(highlight(line.trimmed())));
    }
}

void RadarSimulator::handleConsoleEnd(bool interactive)
{
    if (interactive && qEnvironmentVariable("CI") != QLatin1String("true")) {
        logInfo(QStringLiteral("End of console input: quitting."));
        emit quitRequested();
        return;
    }
    logInfo(QStringLiteral("Console input closed; the simulator runs on until SIGINT or SIGTERM."));
}

void RadarSimulator::handleTermination(int signalNumber)
{
    logInfo(QStringLiteral("Signal %1 received: quitting.").arg(highlight(signalName(signalNumber))));
    emit quitRequested();
}

void RadarSimulator::onTick()
{
    const qint64 elapsedMs = m_tickClock.restart();
    m_scene.advance(elapsedMs / 1000.0);
    m_device->advance(int(qMin<qint64>(elapsedMs, 1000000)));
    if (m_device->isRestarting())
        return;
    // The radar keeps measuring while nobody hears it, so the cycle number runs on during a pause.
    ++m_cycleNumber;
    if (!m_sending)
        return;

    const QByteArray content = RadarFrameEncoder::frameContent(m_protocol, m_cycleNumber,
                                                               quint32(m_uptime.elapsed()), m_scene.objects());
    QByteArray packet = m_framer.radarDataPacket(content);
    ++m_dataPackets;
    if (m_settings.corruptEvery > 0 && m_dataPackets % quint64(m_settings.corruptEvery) == 0) {
        const int xorPosition = packet.size() - m_protocol.stopSeqRadarData().size() - 1;
        packet[xorPosition] = char(packet.at(xorPosition) ^ 0xFF);
        logInfo(QStringLiteral("Data packet of cycle %1 sent with a wrong XOR byte.").arg(highlight(m_cycleNumber)));
    }
    doSendDataPacket(packet);
}

void RadarSimulator::doSendDataPacket(const QByteArray &packet)
{
    const quint32 cycle = m_cycleNumber;
    if (m_settings.splitGapMs <= 0 || packet.size() < 2) {
        if (doSendPacket(packet, QStringLiteral("data")))
            emit dataPacketWritten(cycle);
        return;
    }
    // A real line may pause anywhere inside a packet: the receiver has to put
    // the parts together again.
    const int cut = 1 + int(m_random.bounded(packet.size() - 1));
    doSendPacket(packet.left(cut), QStringLiteral("data (first part)"));
    m_splitRest = packet.mid(cut);
    QTimer::singleShot(m_settings.splitGapMs, Qt::PreciseTimer, this, [this, cycle] {
        const bool written = m_line->writePacket(m_splitRest);
        m_splitRest.clear();
        if (written)
            emit dataPacketWritten(cycle);
        // Answers wait for the packet they would have cut in two.
        const QList<QByteArray> held = m_heldPackets;
        m_heldPackets.clear();
        for (const QByteArray &response : held)
            doSendPacket(response, QStringLiteral("response"));
    });
}

void RadarSimulator::onLineData(const QByteArray &bytes)
{
    const QVector<RadarPacketFramer::CommandPacket> packets = m_framer.appendReceived(bytes);
    const int discarded = m_framer.takeDiscardedCount();
    if (discarded > 0) {
        logWarning(QStringLiteral("Dropped %1 bytes from the line that belong to no command packet.")
                       .arg(highlight(discarded)));
    }
    for (const RadarPacketFramer::CommandPacket &packet : packets) {
        if (m_settings.printDebug) {
            QByteArray body = packet.message;
            if (packet.complete)
                body.append(char(packet.receivedXor));
            logDebug(QStringLiteral("Command packet received: %1.").arg(hexText(body)));
        }
        QByteArray response;
        if (packet.complete && !packet.isValid()) {
            response = m_device->handleCorruptedCommand(packet.expectedXor, packet.receivedXor);
        } else {
            response = m_device->handleCommandMessage(packet.message);
        }
        if (m_splitRest.isEmpty())
            doSendPacket(m_framer.responsePacket(response), QStringLiteral("response"));
        else
            m_heldPackets.append(m_framer.responsePacket(response));
    }
}

void RadarSimulator::onRestartStarted()
{
    m_cycleNumber = 0;
    m_uptime.restart();
    logInfo(QStringLiteral("Radar restarting: no data packets for %1, unsaved settings are lost.")
                .arg(highlight(QStringLiteral("%1 ms").arg(RadarDevice::s_restartDurationMs))));
}

bool RadarSimulator::doSendPacket(QByteArray packet, const QString &kind)
{
    ++m_packets;
    if (m_settings.garbageEvery > 0 && m_packets % quint64(m_settings.garbageEvery) == 0)
        packet.prepend(doGarbage());
    if (m_settings.printDebug)
        logDebug(QStringLiteral("Sent %1 packet: %2.").arg(kind, hexText(packet)));

    if (m_line->writePacket(packet)) {
        if (m_writeFailing) {
            m_writeFailing = false;
            logInfo(QStringLiteral("Writing to the line works again."));
        }
        return true;
    }
    // Reported once per run of failures, not for every packet.
    if (!m_writeFailing) {
        m_writeFailing = true;
        logError(QStringLiteral("Unable to send a %1 packet: %2").arg(kind, m_line->lastComment()));
    }
    return false;
}

QByteArray RadarSimulator::doGarbage()
{
    QByteArray garbage(1 + int(m_random.bounded(s_maxGarbageBytes)), '\0');
    for (char &byte : garbage)
        byte = char(m_random.bounded(s_garbageByteLimit));
    return garbage;
}
