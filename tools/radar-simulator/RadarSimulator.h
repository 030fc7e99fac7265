#pragma once

#include "RadarPacketFramer.h"
#include "RadarProtocol.h"
#include "RoadScene.h"

#include <QElapsedTimer>
#include <QObject>
#include <QRandomGenerator>
#include <QString>

class PtyLine;
class QTimer;
class RadarDevice;

// The radar simulator as a whole: a pseudo-terminal line, the road scene whose
// frames go out as radar data packets at a fixed period, and the simulated device
// that answers the command packets arriving on the line. Faults can be injected
// (wrong XOR bytes, garbage, busy answers) and the data stream paused.
class RadarSimulator : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(RadarSimulator)

public:
    struct Settings
    {
        RadarProtocol::Version protocol = RadarProtocol::Velk;
        QString linkPath;      // empty: no link
        int intervalMs = 66;
        int objectCount = 4;
        int corruptEvery = 0;  // every Nth data packet gets a wrong XOR byte; 0 never
        int garbageEvery = 0;  // garbage bytes before every Nth packet; 0 never
        int busyEvery = 0;     // every Nth command is answered busy; 0 never
        bool silent = false;   // start with data packets paused
        int splitGapMs = 0;    // write each data packet in two parts, cut at random, this far apart; 0 whole
        bool printDebug = false;
    };

    explicit RadarSimulator(const Settings &settings, QObject *parent = nullptr);
    ~RadarSimulator() override;

    // Opens the line (and its link) and starts the data packets; false with lastComment on failure.
    bool start();
    QString lastComment() const { return m_lastComment; }

    void handleConsoleLine(const QString &line);
    // Standard input ended. Ctrl-D on a terminal quits; a closed pipe or /dev/null
    // (and any input under CI=true) leaves the simulator running.
    void handleConsoleEnd(bool interactive);
    void handleTermination(int signalNumber);

signals:
    void quitRequested();
    // The last byte of the data packet of this cycle was written to the line.
    void dataPacketWritten(quint32 cycleNumber);

private:
    void onTick();
    void onLineData(const QByteArray &bytes);
    void onRestartStarted();
    bool doSendPacket(QByteArray packet, const QString &kind);
    void doSendDataPacket(const QByteArray &packet);
    QByteArray doGarbage();

    Settings m_settings;
    RadarProtocol m_protocol;
    RadarPacketFramer m_framer;
    RoadScene m_scene;
    PtyLine *m_line;
    RadarDevice *m_device;
    QTimer *m_timer;
    QElapsedTimer m_tickClock;
    QElapsedTimer m_uptime;
    QRandomGenerator m_random;
    QString m_lastComment;
    quint32 m_cycleNumber = 0;
    quint64 m_dataPackets = 0;
    quint64 m_packets = 0;
    bool m_sending = true;
    QByteArray m_splitRest;         // second part of a data packet not yet written
    QList<QByteArray> m_heldPackets; // answers waiting for it
    bool m_writeFailing = false;
};
