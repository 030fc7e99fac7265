#pragma once

#include "RadarPacketFramer.h"
#include "RadarProtocol.h"
#include "RoadScene.h"

#include <QElapsedTimer>
#include <QObject>
#include <QQueue>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

class IRadarLine;
class LineWriteQueue;
class PtyLine;
class QTimer;
class RadarDevice;
class RecordReplay;

// The radar simulator as a whole: a line (pseudo-terminal or loopback TCP),
// the data packets that go out on it (frames of a moving road scene at a fixed
// period, or the packets of record files played again), and the simulated
// device that answers the command packets arriving on the line. Faults can be
// injected (wrong XOR bytes, garbage, packets in pieces, busy and refused
// commands, silence) and the data stream paused.
class RadarSimulator : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(RadarSimulator)

public:
    struct Settings
    {
        RadarProtocol::Version protocol = RadarProtocol::Velk;
        QString linkPath;      // empty: no link
        bool useTcp = false;   // listen on the loopback interface instead of a pseudo-terminal
        quint16 tcpPort = 0;   // 0: any free port
        int intervalMs = 66;
        int objectCount = 4;
        QStringList replayFiles; // empty: the road scene
        double replaySpeed = 1.0; // 0: as fast as the line takes the packets
        bool replayLoop = false;
        int corruptEvery = 0;  // every Nth data packet gets a wrong XOR byte; 0 never
        int garbageEvery = 0;  // garbage bytes before every Nth packet; 0 never
        int splitEvery = 0;    // every Nth packet goes out in pieces; 0 never
        int busyEvery = 0;     // every Nth command is answered busy; 0 never
        int refuseEvery = 0;   // every Nth command is refused with refuseCode; 0 never
        int refuseCode = 1;
        int silenceAfterMs = 0; // with silenceForMs > 0: no data packets from then on for that long
        int silenceForMs = 0;
        bool seeded = false;   // every random choice comes from `seed` and scene time from the interval
        quint32 seed = 0;
        bool silent = false;   // start with data packets paused
        bool printDebug = false;
    };

    static constexpr int s_maxGarbageBytes = 16;
    // Data packets beyond this many waiting behind split writes are dropped.
    static constexpr int s_maxPendingPackets = 32;

    explicit RadarSimulator(const Settings &settings, QObject *parent = nullptr);
    ~RadarSimulator() override;

    // The road scene a run with these settings starts from. A seeded run moves it by
    // intervalMs each tick and sends it as the cycle of that tick (silent ticks
    // count too; a restart counts from 1 again while the road moves on), so a
    // test can compute what a cycle carried.
    static RoadScene initialScene(const Settings &settings);

    // Reads the record files, opens the line (and its link) and starts the data
    // packets; false with lastComment on failure.
    bool start();
    QString lastComment() const { return m_lastComment; }

    void handleConsoleLine(const QString &line);
    // Standard input ended. Ctrl-D on a terminal quits; a closed pipe or /dev/null
    // (and any input under CI=true) leaves the simulator running.
    void handleConsoleEnd(bool interactive);
    void handleTermination(int signalNumber);

signals:
    void quitRequested();
    // The last byte of a data packet was written; `cycle` is 0 for a replayed packet.
    void dataPacketWritten(quint32 cycle);

private:
    bool doLoadReplay();
    void onTick();
    void onReplayPacket(const QByteArray &content);
    void onLineData(const QByteArray &bytes);
    void onRestartStarted();
    void doSendDataPacket(const QByteArray &content, const QString &what, quint32 cycle);
    void doSendPacket(QByteArray packet, const QString &kind);
    void doStartSilence(int ms);
    bool doLineReady(int contentBytes) const;
    QByteArray doGarbage();
    QVector<int> doSplitPoints(int size);

    Settings m_settings;
    RadarProtocol m_protocol;
    RadarPacketFramer m_framer;
    RoadScene m_scene;
    PtyLine *m_pty;        // null in TCP mode
    IRadarLine *m_line;
    LineWriteQueue *m_writer;
    QQueue<quint32> m_dataPacketCycles; // of the data packets waiting in m_writer
    RadarDevice *m_device;
    RecordReplay *m_replay = nullptr;
    QTimer *m_timer;
    QTimer *m_silenceTimer;
    QElapsedTimer m_tickClock;
    QRandomGenerator m_random;
    QString m_lastComment;
    quint32 m_cycleNumber = 0;
    quint64 m_uptimeMs = 0;
    quint64 m_dataPackets = 0;
    quint64 m_packets = 0;
    bool m_sending = true;
    bool m_silenced = false;
    bool m_backlogReported = false;
};
