#pragma once

#include "RoadObject.h"
#include "RtvpProtocol.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <map>

class QTimer;
class QWebSocket;

// The radar client of the JSON adapter: holds the WebSocket connection to the
// radar server (pings, reconnection), turns the server's text messages into
// signals, derives the radar state from the stream of radar data, keeps the
// road objects currently seen, and sends radar commands one at a time through
// its command queue. Decoding the radar's messages and building the commands is
// left to the subclass.
class ITessanClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ITessanClient)

public:
    // The life of a queued radar command, as reported by radarCommandStateChanged.
    enum CommandState : int {
        Cancelled = 0,
        Queued = 1,
        Sent = 2,
        Succeeded = 3,
        Failed = 4,
    };
    Q_ENUM(CommandState)

    // The radar's state as derived from its data: radarStateChanged, isOnline, isWorking.
    enum RadarState : int {
        Unsupported = -1, // messages of another protocol version
        Offline = 0,
        Busy = 1,         // messages arrive, the cycle number stands still
        Working = 2,
    };
    Q_ENUM(RadarState)

    // Parameters of a detection polygon.
    enum PolygonTreatParam : quint8 {
        TreatParam0 = 0,
        TreatParam1 = 1,
    };
    enum PolygonSpeedParam : quint8 {
        SpeedXMin = 0,
        SpeedXMax = 1,
        SpeedYMin = 2,
        SpeedYMax = 3,
    };
    // Parameter k is the x and parameter 8 + k the y coordinate of corner k.
    enum PolygonPointParam : quint8 {
        PointX0 = 0, PointX1, PointX2, PointX3, PointX4, PointX5, PointX6, PointX7,
        PointY0 = 8, PointY1, PointY2, PointY3, PointY4, PointY5, PointY6, PointY7,
    };

    // One queued radar command: the complete binary message and the attempts left.
    struct RadarCommand
    {
        int retries = 0;
        int command = 0;
        QByteArray data;
        quint64 serial = 0; // tells a command apart from a later one with the same identifier
    };

    // Error values that travel with command states.
    static constexpr int s_errorNone = 0;
    static constexpr int s_errorNotConnected = -3;
    static constexpr int s_errorTimedOut = -7;
    static constexpr int s_errorBusy = 255;

    // Defaults of the intervals that setPingInterval() and its kin change.
    static constexpr int s_pingIntervalMs = 2000;
    // A server that accepts the connection but never completes the handshake is
    // given up after this long, and the connection is tried again.
    static constexpr int s_openTimeoutMs = 5000;
    static constexpr int s_offlineTimeoutMs = 2000;
    static constexpr int s_commandTimeoutMs = 900;
    static constexpr int s_commandRetryDelayMs = 100;

    static constexpr qint64 s_objectMaxAgeMs = 500;
    static constexpr quint64 s_maxIncomingMessageSize = 1024 * 1024;

    // Commands beyond this many waiting in the queue are refused at once, so a
    // flood of requests cannot grow the queue without bound.
    static constexpr int s_maxQueuedCommands = 1000;

    explicit ITessanClient(QObject *parent = nullptr);
    ~ITessanClient() override;

    static bool isOnline(int state);
    static bool isWorking(int state);
    static double protocolToDouble(int value);
    static int doubleToProtocol(double value);

    void setEmitStatsEnabled(bool enabled);
    void setEmitObjectsEnabled(bool enabled);
    bool emitStatsEnabled() const { return m_emitStatsEnabled; }
    bool emitObjectsEnabled() const { return m_emitObjectsEnabled; }

    // Timing of the connection and of the command queue; the defaults are the
    // constants above. A running timer starts over with the new value.
    void setPingInterval(int ms);
    void setOfflineTimeout(int ms);
    void setOpenTimeout(int ms);
    void setCommandTimeout(int ms);
    void setCommandRetryDelay(int ms);

    QUrl url() const { return m_url; }
    bool isConnected() const { return m_connected; }
    int radarState() const { return m_radarState; }
    quint64 totalFrames() const { return m_totalFrames; }
    quint64 validFrames() const { return m_validFrames; }
    int objectCount() const { return int(m_objects.size()); }
    int queuedCommandCount() const { return m_radarCommands.size(); }
    // Ends the command queue's work for good: every command not yet sent is
    // cancelled, the one in flight finishes within its current attempt, later
    // commands are cancelled at once. radarCommandsSettled() follows when the
    // queue is empty (at once when nothing is in flight).
    void settleRadarCommands();
    // Identifier of the command at the head of the queue, 0 when the queue is empty.
    int lastRadarCommand() const;
    // Whether a command with this identifier waits in the queue or is in flight.
    bool isRadarCommandQueued(int command) const;

signals:
    void connecting();
    void connected();
    void notconnected();
    void disconnected();
    void pingLatency(quint64);
    void radarStateChanged(int state);
    void frameStarted();
    void frameDateTimeUtc(QDateTime);
    void uptimeInfo(int days, int hours, int minutes, int seconds, int milliseconds);
    void cycleNumber(quint64);
    void objectData(quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                    QDateTime lastDetected);
    void frameStats(quint64 total, quint64 valid);
    void frameFinished();
    void radarCommandStateChanged(int command, int state, int error);
    void radarCommandsSettled();
    void hardwareInfo(QString info);
    void firmwareInfo(QString info);
    void selfDiagnosticsResult(quint16 data);
    void imitatorModeChanged(quint8 mode);
    void fakeTargetsModeChanged(bool enabled);
    void radarPosition(double height, double xOffset, double yOffset, double azimuth, double altitude, double roll);
    void frequencyIndex(int value);
    void radarSensitivity(int value);
    void polygonUsage(quint8 mask);
    void polygonTreatParam(quint8 id, quint8 param, quint8 value);
    void polygonSpeedParam(quint8 id, quint8 param, double value);
    void polygonPointParam(quint8 id, quint8 param, double value);
    void calibrationCommand(int command);
    void calibrationState(int state);
    void calibrationLastParam(quint8 param, int value);
    void calibrationCurrParam(quint8 param, int value);
    void debugVariableValue(quint8 id, int value);
    void freeCommandValue(quint8 id0, quint8 id1, quint8 id2, int value);
    void serverCommandResult(int command, bool result, int error, QString comment);
    void usedProtocolChanged(int protocol);
    void serverStateChanged(int state, QString tvpsUrl, QString portName);

public slots:
    // Starts the connection cycle; false with *error -2 while a connection
    // exists, -1 for an invalid URL. A reconnection delay of 0 or less disables
    // reconnection.
    bool connectToServer(const QUrl &url, int reconnectTimeoutMs = 1000, int *error = nullptr);
    void disconnectFromServer();
    void forceServerToChangeProtocol(int protocol);
    void sendDataToRadar(const QByteArray &data);
    void sendJsonToServer(const QJsonObject &obj);
    virtual void resetStatistics();
    virtual void sendAnyCmdWithNoArgs(int command);
    virtual void sendAnySwitchCmd(int command, quint8 mode);
    virtual void sendCmdGetHardwareInfo() = 0;
    virtual void sendCmdGetFirmwareInfo() = 0;
    virtual void sendCmdSelfDiagnostics() = 0;
    virtual void sendCmdSetImitatorMode(quint8 mode) = 0;
    virtual void sendCmdGetImitatorMode() = 0;
    virtual void sendCmdSetFakeTargetsMode(bool enabled) = 0;
    virtual void sendCmdGetFakeTargetsMode() = 0;
    virtual void sendCmdSaveToFlash() = 0;
    virtual void sendCmdRestart() = 0;
    virtual void sendCmdSetPosition(double height, double xOffset, double yOffset, double azimuth, double altitude,
                                    double roll) = 0;
    virtual void sendCmdGetPosition() = 0;
    virtual void sendCmdSetRadarSensitivity(int value) = 0;
    virtual void sendCmdGetRadarSensitivity() = 0;
    virtual void sendCmdSetFrequencyIndex(int value) = 0;
    virtual void sendCmdGetFrequencyIndex() = 0;
    virtual void sendCmdSetPolygonUsage(quint8 mask) = 0;
    virtual void sendCmdGetPolygonUsage() = 0;
    virtual void sendCmdSetPolygonTreatParam(quint8 id, quint8 param, quint8 value) = 0;
    virtual void sendCmdGetPolygonTreatParam(quint8 id, quint8 param) = 0;
    virtual void sendCmdSetPolygonSpeedParam(quint8 id, quint8 param, double value) = 0;
    virtual void sendCmdGetPolygonSpeedParam(quint8 id, quint8 param) = 0;
    virtual void sendCmdSetPolygonPointParam(quint8 id, quint8 param, double value) = 0;
    virtual void sendCmdGetPolygonPointParam(quint8 id, quint8 param) = 0;
    virtual void sendCmdReinitPolygons() = 0;
    virtual void sendCmdSetCalibrationCommand(int command) = 0;
    virtual void sendCmdGetCalibrationCommand() = 0;
    virtual void sendCmdGetCalibrationState() = 0;
    virtual void sendCmdSetCalibrationLastParam(quint8 param, int value) = 0;
    virtual void sendCmdGetCalibrationLastParam(quint8 param) = 0;
    virtual void sendCmdGetCalibrationCurrParam(quint8 param) = 0;
    virtual void sendCmdResetCalibrationParams() = 0;
    virtual void sendCmdApplyCalibrationParams() = 0;
    virtual void sendCmdSetDebugVariableValue(quint8 id, int value) = 0;
    virtual void sendCmdGetDebugVariableValue(quint8 id) = 0;
    virtual void sendCmdFreeCommand(quint8 paramType, quint8 action, quint8 paramNumber, int paramValue) = 0;

protected:
    // Decodes one data message and returns the radar state it shows; the base
    // knows no radar messages and reports offline.
    virtual int doHandleRadarDataMessage(const QDateTime &dateTime, const QByteArray &data);
    // Called at every change of a queued command; the base does nothing.
    virtual void doHandleRadarCommandState(int command, CommandState state, int error);

    void doAddObject(quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                     const QDateTime &lastDetected);
    void doUpdateObjects(const QDateTime &now);
    void doEmitObjects();
    void doDeleteObjects();
    void doStatValidFrame();
    void doEmitFrameStats();

    // Handles one binary message from the radar server: the time stamp, the
    // frame count, the offline timer and the radar state it shows.
    void doReceiveServerData(const QByteArray &data);

    void doQueueRadarCommand(int command, const QByteArray &data, int retries);
    void doFinishRadarCommand(CommandState state, int error);

private slots:
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void onServerPongReceived(quint64 elapsedTime, const QByteArray &payload);
    void onServerTextReceived(const QString &text);
    void onServerDataReceived(const QByteArray &data);
    void doMarkRadarOffline();
    void doPingServer();
    void doOpenSocket();
    void doCloseSocket();
    void doSendNextRadarCommand();
    void doMarkRadarCommandTimedOut();

private:
    void doSendCommandToServer(rtvp::RtvpCommand command, const QJsonObject &args);
    void doDeleteRadarCommands();
    void doCheckSettled();
    void doReleaseSocket();

    QUrl m_url;
    int m_reconnectTimeoutMs = 1000;
    bool m_emitStatsEnabled = false;
    bool m_emitObjectsEnabled = true;
    QWebSocket *m_socket = nullptr;
    bool m_connected = false;
    QTimer *m_pingTimer;
    quint8 m_pingCounter = 0;
    quint8 m_pongCounter = 0;
    QTimer *m_offlineTimer;
    int m_radarState = Offline;
    int m_reportedState = Offline;
    int m_stateConfirmCountdown = 2;
    quint64 m_totalFrames = 0;
    quint64 m_validFrames = 0;
    std::map<quint8, RoadObject> m_objects;
    QTimer *m_reconnectTimer;
    QTimer *m_openTimer;
    QTimer *m_commandSendTimer;
    QTimer *m_commandTimeoutTimer;
    QList<RadarCommand> m_radarCommands;
    quint64 m_nextCommandSerial = 1;
    bool m_settling = false;
};
