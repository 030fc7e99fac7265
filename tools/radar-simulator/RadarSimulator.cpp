/*
 * Drives the simulated radar on a line. Each timer tick moves device time and, without replay,
 * advances the road scene, encodes a frame and sends it as a data packet; with record files
 * RecordReplay supplies data packet contents instead. Bytes from the line go through the framer to
 * the device, and each command packet cut out gets one response packet. Every outgoing packet
 * passes doSendPacket, which may prepend garbage and cut it into timed pieces for LineWriteQueue.
 * Pause, silence and a device restart stop data packets, while commands are still answered.
 */
#include "RadarSimulator.h"
#include "log.h"

#include "LineWriteQueue.h"
#include "PtyLine.h"
#include "RadarDevice.h"
#include "RadarFrameEncoder.h"
#include "RecordReplay.h"
#include "SignalWatcher.h"
#include "TcpLine.h"

#include <QTimer>

#include <algorithm>

namespace {

// Garbage never contains bytes of 0xA0 and above, so it cannot fake a start or stop sequence.
constexpr int s_garbageByteLimit = 0xA0;
// Seeds used when the run is not seeded, so unseeded runs still draw the same scene and fault
// pattern each time.
constexpr quint32 s_defaultSceneSeed = 4711;
constexpr quint32 s_defaultFaultSeed = 0x5EED;
// A split packet goes out in at most this many writes.
constexpr int s_maxSplitPieces = 4;
// Later pieces wait 1 to this many ms after the one before.
constexpr int s_maxSplitGapMs = 3;

QString hexText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

// A seeded run draws the scene's and the faults' seeds from the one given seed,
// each stream its own, so neither depends on how the other's draws interleave.
quint32 streamSeed(const RadarSimulator::Settings &settings, int stream, quint32 unseeded)
{
    if (!settings.seeded)
        return unseeded;
    QRandomGenerator seeds(settings.seed);
    quint32 seed = 0;
    // Stream 0 takes the first number drawn from the given seed and stream 1 the second, so the
    // scene gets the first and the faults the second.
    for (int i = 0; i <= stream; ++i)
        seed = seeds.generate();
    return seed;
}

QString speedText(double speed)
{
    // Zero or a negative speed means the replay is not paced by the recording.
    if (speed <= 0.0)
        return QStringLiteral("as fast as the line takes them");
    return QStringLiteral("at %1 times the recorded pace").arg(speed);
}

} // namespace

// A pseudo-terminal is created unless TCP is asked for; m_line then refers to whichever line
// exists.
RadarSimulator::RadarSimulator(const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_protocol(settings.protocol)
    , m_framer(m_protocol)
    , m_scene(initialScene(settings))
    , m_pty(settings.useTcp ? nullptr : new PtyLine(this))
    , m_line(m_pty ? static_cast<IRadarLine *>(m_pty) : new TcpLine(settings.tcpPort, this))
    , m_writer(new LineWriteQueue(m_line, this))
    , m_device(new RadarDevice(m_protocol, this))
    , m_timer(new QTimer(this))
    , m_silenceTimer(new QTimer(this))
    , m_random(streamSeed(settings, 1, s_defaultFaultSeed))
    , m_sending(!settings.silent)
{
    m_device->setBusyEvery(settings.busyEvery);
    m_device->setRefuseEvery(settings.refuseEvery, quint8(settings.refuseCode));
    m_timer->setTimerType(Qt::PreciseTimer);
    // The tick period is at least 1 ms.
    m_timer->setInterval(qMax(1, settings.intervalMs));
    m_silenceTimer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &RadarSimulator::onTick);
    connect(m_silenceTimer, &QTimer::timeout, this, [this] {
        m_silenced = false;
        logInfo(QStringLiteral("Silence over: data packets resume."));
    });
    connect(m_line, &IRadarLine::dataReceived, this, &RadarSimulator::onLineData);
    connect(m_device, &RadarDevice::restartStarted, this, &RadarSimulator::onRestartStarted);
    // m_dataPacketCycles holds one cycle number per data packet in send order, so each written
    // data packet takes its own number off the front.
    connect(m_writer, &LineWriteQueue::packetWritten, this, [this](const QString &kind) {
        if (kind == QLatin1String("data") && !m_dataPacketCycles.isEmpty())
            emit dataPacketWritten(m_dataPacketCycles.dequeue());
    });
}

RadarSimulator::~RadarSimulator() = default;

RoadScene RadarSimulator::initialScene(const Settings &settings)
{
    return RoadScene(settings.objectCount, streamSeed(settings, 0, s_defaultSceneSeed));
}

bool RadarSimulator::start()
{
    // The replay is loaded before the line opens, so a bad record file fails start without opening
    // the line.
    if (!m_settings.replayFiles.isEmpty() && !doLoadReplay())
        return false;
    if (!m_line->open()) {
        m_lastComment = m_line->lastComment();
        return false;
    }
    // A link can only be made to a pseudo-terminal.
    if (m_pty && !m_settings.linkPath.isEmpty() && !m_pty->createLink(m_settings.linkPath)) {
        m_lastComment = m_pty->lastComment();
        return false;
    }
    // The clock starts with the timer, so the first tick measures from here.
    m_tickClock.start();
    m_timer->start();

    // Plain text, no colour codes: scripts read the line name from here.
    logInfo(QStringLiteral("Radar simulator ready on %1 (%2 protocol).").arg(m_line->name(), m_protocol.name()));
    if (m_pty && !m_settings.linkPath.isEmpty())
        logInfo(QStringLiteral("Link %1 points to the line.").arg(highlight(m_settings.linkPath)));
    if (m_replay) {
        logInfo(QStringLiteral("Replaying %1 data packets from %2 record file(s) %3%4.")
                    .arg(highlight(m_replay->packetCount()), highlight(m_settings.replayFiles.size()),
                         speedText(m_settings.replaySpeed),
                         m_settings.replayLoop ? QStringLiteral(", again and again") : QString()));
    } else {
        logInfo(QStringLiteral("A data packet every %1 with %2 road objects.")
                    .arg(highlight(QStringLiteral("%1 ms").arg(m_timer->interval())),
                         highlight(m_scene.objects().size())));
    }
    if (!m_sending)
        logInfo(QStringLiteral("Data packets are paused; type \"resume\" to start them."));
    // Silence is scheduled relative to start and only when it has a length.
    if (m_settings.silenceForMs > 0) {
        QTimer::singleShot(m_settings.silenceAfterMs, this, [this] { doStartSilence(m_settings.silenceForMs); });
    }
    if (m_replay)
        m_replay->start();
    return true;
}

bool RadarSimulator::doLoadReplay()
{
    QVector<RecordReplay::Recording> recordings;
    RecordFileReader reader(m_protocol);
    for (const QString &path : qAsConst(m_settings.replayFiles)) {
        if (!reader.readFile(path)) {
            m_lastComment = reader.lastComment();
            return false;
        }
        logInfo(QStringLiteral("Record file %1: %2 data packets to replay; left out are %3 responses and "
                               "%4 refusals, as the simulator answers commands itself.")
                    .arg(highlight(path), highlight(reader.packets().size()), highlight(reader.responseCount()),
                         highlight(reader.refusalCount())));
        if (reader.looksLikeOtherProtocol()) {
            logWarning(QStringLiteral("Record file %1 looks recorded with the other protocol version; "
                                      "it is framed as %2 all the same.")
                           .arg(highlight(path), m_protocol.name()));
        }
        recordings.append(RecordReplay::Recording{path, reader.packets()});
    }
    m_replay = new RecordReplay(recordings, m_settings.replaySpeed, m_settings.replayLoop, m_settings.intervalMs,
                                this);
    // A replay without data packets fails start.
    if (m_replay->packetCount() == 0) {
        m_lastComment = QStringLiteral("The record files hold no data packets to replay.");
        return false;
    }
    // Unpaced replay makes the line lossless and lets each packet wait until doLineReady allows
    // it.
    if (m_settings.replaySpeed <= 0.0) {
        m_line->setLossless(true);
        m_replay->setReadyCheck([this](int contentBytes) { return doLineReady(contentBytes); });
    }
    connect(m_replay, &RecordReplay::packetDue, this, &RadarSimulator::onReplayPacket);
    connect(m_replay, &RecordReplay::roundStarted, this, [](int round) {
        logInfo(QStringLiteral("Replay starts again from the first record file (round %1).").arg(highlight(round)));
    });
    connect(m_replay, &RecordReplay::finished, this, [](int played) {
        logInfo(QStringLiteral("Replay finished after %1 data packets; the line stays quiet and commands are "
                               "still answered.")
                    .arg(highlight(played)));
    });
    return true;
}

void RadarSimulator::handleConsoleLine(const QString &line)
{
    // Runs of whitespace collapse and case is folded, so "  Silence   500 " is understood.
    const QString simplified = line.simplified().toLower();
    if (simplified.isEmpty())
        return;
    const QStringList words = simplified.split(QLatin1Char(' '));
    const QString &command = words.first();
    if (command == QLatin1String("pause") && words.size() == 1) {
        // The message is logged only when the state changes.
        if (m_sending)
            logInfo(QStringLiteral("Data packets paused: the radar looks lost."));
        m_sending = false;
    } else if (command == QLatin1String("resume") && words.size() == 1) {
        if (!m_sending)
            logInfo(QStringLiteral("Data packets resumed."));
        m_sending = true;
    } else if (command == QLatin1String("silence") && words.size() == 2) {
        bool ok = false;
        const int ms = words.at(1).toInt(&ok);
        if (!ok || ms < 1) {
            logWarning(QStringLiteral("Console command silence needs a time in ms of at least 1, not %1.")
                           .arg(highlight(words.at(1))));
            return;
        }
        doStartSilence(ms);
    } else if (command == QLatin1String("quit") && words.size() == 1) {
        logInfo(QStringLiteral("Quitting on request."));
        emit quitRequested();
    } else {
        logWarning(QStringLiteral("Unknown console command %1; the commands are pause, resume, silence MS and quit.")
                       .arg(highlight(line.trimmed())));
    }
}

void RadarSimulator::handleConsoleEnd(bool interactive)
{
    // At the end of interactive input the simulator quits, unless the CI environment variable is
    // "true".
    if (interactive && qEnvironmentVariable("CI") != QLatin1String("true")) {
        logInfo(QStringLiteral("End of console input: quitting."));
        emit quitRequested();
        return;
    }
    logInfo(QStringLiteral("Console input closed; the simulator runs on until SIGINT or SIGTERM."));
}

void RadarSimulator::handleTermination(int signalNumber)
{
    logInfo(QStringLiteral("Signal %1 received: quitting.").arg(highlight(SignalWatcher::signalName(signalNumber))));
    emit quitRequested();
}

void RadarSimulator::onTick()
{
    // A seeded run moves its clock by the period, so what it sends does not depend on timer jitter.
    const qint64 elapsedMs = m_settings.seeded ? m_timer->interval() : m_tickClock.restart();
    m_uptimeMs += quint64(elapsedMs);
    if (!m_replay)
        m_scene.advance(elapsedMs / 1000.0);
    // The cap keeps the value within int before it is handed to the device.
    m_device->advance(int(qMin<qint64>(elapsedMs, 1000000)));
    // During a restart or a replay the tick sends no frame.
    if (m_device->isRestarting() || m_replay)
        return;
    // The radar keeps measuring while nobody hears it, so the cycle number runs on during a pause.
    ++m_cycleNumber;
    const QByteArray content = RadarFrameEncoder::frameContent(m_protocol, m_cycleNumber, quint32(m_uptimeMs),
                                                               m_scene.objects());
    doSendDataPacket(content, QStringLiteral("of cycle %1").arg(highlight(m_cycleNumber)), m_cycleNumber);
}

void RadarSimulator::onReplayPacket(const QByteArray &content)
{
    // A restarting radar sends nothing; the recording runs on meanwhile.
    if (m_device->isRestarting())
        return;
    doSendDataPacket(content, QStringLiteral("replayed"), 0);
}

void RadarSimulator::doSendDataPacket(const QByteArray &content, const QString &what, quint32 cycle)
{
    // A paused or silenced packet is dropped here; the cycle number has already moved on.
    if (!m_sending || m_silenced)
        return;
    // Packets are dropped while the writer holds too many; the warning is logged the first time
    // this happens.
    if (m_writer->pendingPackets() >= s_maxPendingPackets) {
        if (!m_backlogReported) {
            m_backlogReported = true;
            logWarning(QStringLiteral("Split writes fall behind the data packets; data packets are dropped "
                                      "while %1 wait.")
                           .arg(highlight(s_maxPendingPackets)));
        }
        return;
    }
    QByteArray packet = m_framer.radarDataPacket(content);
    // Only packets that are framed count, so with corruptEvery 3 the 3rd, 6th, ... sent data
    // packets are corrupted.
    ++m_dataPackets;
    if (m_settings.corruptEvery > 0 && m_dataPackets % quint64(m_settings.corruptEvery) == 0) {
        // The XOR byte sits just before the stop sequence; a 50-byte packet with a 4-byte stop has
        // it at index 45. Flipping all its bits always makes it wrong.
        const int xorPosition = packet.size() - m_protocol.stopSeqRadarData().size() - 1;
        packet[xorPosition] = char(packet.at(xorPosition) ^ 0xFF);
        logInfo(QStringLiteral("Data packet %1 sent with a wrong XOR byte.").arg(what));
    }
    // Queued before sending so that packetWritten finds the number; replayed packets queue 0.
    m_dataPacketCycles.enqueue(cycle);
    doSendPacket(packet, QStringLiteral("data"));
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
        // Only a complete packet with a wrong XOR gets the checksum answer; an empty packet goes
        // to the device with an empty message.
        if (packet.complete && !packet.isValid()) {
            response = m_device->handleCorruptedCommand(packet.expectedXor, packet.receivedXor);
        } else {
            response = m_device->handleCommandMessage(packet.message);
        }
        doSendPacket(m_framer.responsePacket(response), QStringLiteral("response"));
    }
}

void RadarSimulator::onRestartStarted()
{
    // After a restart the cycle number and uptime start again from zero, so the next frame is
    // cycle 1.
    m_cycleNumber = 0;
    m_uptimeMs = 0;
    logInfo(QStringLiteral("Radar restarting: no data packets for %1, unsaved settings are lost.")
                .arg(highlight(QStringLiteral("%1 ms").arg(RadarDevice::s_restartDurationMs))));
}

void RadarSimulator::doSendPacket(QByteArray packet, const QString &kind)
{
    // Data and response packets share this count, so garbage and splitting every N packets count
    // both kinds.
    ++m_packets;
    // Garbage is added before splitting, so it may be cut into pieces too.
    if (m_settings.garbageEvery > 0 && m_packets % quint64(m_settings.garbageEvery) == 0)
        packet.prepend(doGarbage());

    QVector<LineWriteQueue::Piece> pieces;
    if (m_settings.splitEvery > 0 && m_packets % quint64(m_settings.splitEvery) == 0) {
        const QVector<int> cuts = doSplitPoints(packet.size());
        int from = 0;
        // Example: cuts {5, 12} on a 20-byte packet give pieces [0,5), [5,12) and [12,20).
        for (int i = 0; i <= cuts.size(); ++i) {
            const int to = i < cuts.size() ? cuts.at(i) : packet.size();
            // The first piece goes out without delay.
            const int gapMs = i == 0 ? 0 : 1 + int(m_random.bounded(s_maxSplitGapMs));
            pieces.append({packet.mid(from, to - from), gapMs});
            from = to;
        }
    } else {
        pieces.append({packet, 0});
    }
    if (m_settings.printDebug) {
        logDebug(QStringLiteral("Sent %1 packet%2: %3.")
                     .arg(kind,
                          pieces.size() > 1 ? QStringLiteral(" in %1 writes").arg(pieces.size()) : QString(),
                          hexText(packet)));
    }
    m_writer->enqueue(pieces, kind);
}

void RadarSimulator::doStartSilence(int ms)
{
    m_silenced = true;
    // Starting silence while it runs restarts the timer, so the later end wins.
    m_silenceTimer->start(ms);
    logInfo(QStringLiteral("Silence: no data packets for %1.").arg(highlight(QStringLiteral("%1 ms").arg(ms))));
}

bool RadarSimulator::doLineReady(int contentBytes) const
{
    // Without a clock to follow, a pause, silence or restart holds the replay instead of dropping packets.
    if (!m_sending || m_silenced || m_device->isRestarting())
        return false;
    // Room for the framing and for garbage, should this packet get some.
    const int framing = m_protocol.startSeqRadarData().size() + 1 + m_protocol.stopSeqRadarData().size();
    // With four-byte sequences the framing adds 4 + 1 + 4 = 9 bytes to the content.
    return m_writer->isIdle() && m_line->canTake(contentBytes + framing + s_maxGarbageBytes);
}

QByteArray RadarSimulator::doGarbage()
{
    // One to s_maxGarbageBytes bytes, each below 0xA0.
    QByteArray garbage(1 + int(m_random.bounded(s_maxGarbageBytes)), '\0');
    for (char &byte : garbage)
        byte = char(m_random.bounded(s_garbageByteLimit));
    return garbage;
}

QVector<int> RadarSimulator::doSplitPoints(int size)
{
    // Two to four pieces at distinct places, none of them empty.
    const int pieces = qMin(size, 2 + int(m_random.bounded(s_maxSplitPieces - 1)));
    QVector<int> cuts;
    while (cuts.size() < pieces - 1) {
        // Cuts fall in 1..size-1 so no piece is empty; a repeated cut is drawn again.
        const int cut = 1 + int(m_random.bounded(size - 1));
        if (!cuts.contains(cut))
            cuts.append(cut);
    }
    // Sorted so the pieces run from front to back.
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}
