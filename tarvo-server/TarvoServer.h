#pragma once

#include "AddressAllowList.h"
#include "SerialPort.h"
#include "TvpRequest.h"

class BoundedSender;
class LowDelayListener;

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QJsonObject;
class QThread;
class QTimer;
class QWebSocket;
class QWebSocketServer;

// Serves one line to WebSocket clients: answers the JSON port commands, keeps
// the clients' roles (owner, sender, listeners), opens and closes the line
// through a SerialPort worker in a thread of its own, fans the received line
// data out with a 12-byte UTC stamp, pings the clients and drops silent ones,
// and ends the program when opening or closing the line hangs.
// Line data is read at the pace of the fastest client entitled to it: while
// every such client's socket is full, the worker's read-ahead runs out and the
// line waits; a client that falls too far behind is disconnected.
class TarvoServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TarvoServer)

public:
    enum PortState { PortClosed = 0, PortOpening = 1, PortOpen = 2, PortFailed = 3, PortClosing = 4 };

    static constexpr quint16 s_defaultPort = 7678;
    static constexpr quint64 s_maxClientMessageSize = 1024 * 1024;
    static constexpr unsigned long s_threadExitTimeoutMs = 35000;
    // Line data the worker may hand over before the clients have taken it, in
    // bytes and in messages: each message is a queued call that the main thread
    // must serve before a client's next command, so their number is bounded too
    // (a cut-off length of 1 makes a message of every byte).
    static constexpr qint64 s_portReadAheadBytes = 256 * 1024;
    static constexpr int s_portReadAheadMessages = 256;
    // A stop waits this long for the line to close (opening a TCP endpoint may
    // take 5 s, closing one 3 s), then ends without it.
    static constexpr int s_stopTimeoutMs = 10000;
    // ... and this long for the clients to answer the closing handshake.
    static constexpr int s_clientCloseTimeoutMs = 1000;

    explicit TarvoServer(QObject *parent = nullptr);
    ~TarvoServer() override;

    // Who may connect, from the command line: empty values keep the defaults
    // (all addresses, everyone, 100 connections). False, with an Error line
    // naming each wrong value, when one is not usable.
    bool configureAccess(const QString &listenAddress, const QStringList &allowedClients, const QString &maxConnections);

    bool start(quint16 port);
    void finish();
    // Stops for good, as asked by a termination signal: no new clients and no
    // more commands; the line is closed through its worker (the clients are
    // told as on any close), then every client's connection is closed. Emits
    // stopped() when done, with false when the line did not close in time.
    void stop();

    void setPrintDebugEnabled(bool enabled);
    bool isPrintDebugEnabled() const;

    int portState() const { return m_portState; }
    // Keep-alive and watchdog periods; the defaults are 5000 and 20000 ms.
    void setPingInterval(int ms);
    void setStuckTimeout(int ms);

signals:
    void sendData(const QByteArray &data);
    void recvData();
    void startPort();
    void finishPort();
    void killPort();
    // Line data handed to the clients' sockets: the worker may read that much more.
    void portDataTaken(qint64 bytes, int messages);
    void stopped(bool lineClosed);

public slots:
    void onNewConnection();
    void onSocketDisconnected();
    void onClientPongReceived(quint64 elapsedTime, const QByteArray &payload);
    void onClientTextReceived(const QString &text);
    void onClientDataReceived(const QByteArray &data);
    void onPortStarted();
    void onPortFinished();
    void onPortErrorStarting(const QString &error);
    void onPortErrorTxQueueFull();
    void onPortErrorTxTimeout();
    void onPortErrorRxTimeout();
    void onPortDataSent(qint64 bytesWritten);
    void onPortDataRead(const QByteArray &data);
    void onPortDeviceLost(const QString &error);
    void doPingAllClients();
    void doExitIfStuck();

private:
    bool doCheckClient(QWebSocket *socket, bool ownerOnly) const;
    bool doSendJsonToClient(QWebSocket *socket, const QJsonObject &object);
    bool doSendBasicResponse(QWebSocket *socket, int command, int result, const QString &comment = QString());
    void doSendBasicResponseToAll(int command, int result, const QString &comment = QString());
    static void doFillBasicResponse(QJsonObject &object, int command, int result, const QString &comment);
    bool doSendDataToClient(QWebSocket *socket, const QByteArray &data);
    void doSendDataToAll(const QByteArray &data);
    void doSendPingToClient(QWebSocket *socket);
    void doStartPort(const SerialPort::PortCfg &cfg);
    void doFinishPort();
    void doSetHandlingParams();
    void doHandleGetPortStateCmd(QWebSocket *socket);
    void doHandleOpenPortCmd(QWebSocket *socket, const TvpRequest &request);
    void doHandleClosePortCmd(QWebSocket *socket);
    void doHandleGetHandlingParamsCmd(QWebSocket *socket);
    void doHandleSetHandlingParamsCmd(QWebSocket *socket, const TvpRequest &request);
    void doHandleGetUsageTypeCmd(QWebSocket *socket);
    void doHandleSetUsageTypeCmd(QWebSocket *socket, const TvpRequest &request);
    void doHandleWrongJsonCmd(QWebSocket *socket);
    void doHandleServerIsBusy(QWebSocket *socket, int command);
    void doReleaseClient(QWebSocket *socket);
    static QString doDescribeClient(const QWebSocket *socket);
    bool doLineDataCongested() const;
    void doReleaseHeldLineData();
    void doContinueStop();
    void onStopTimedOut();
    void doFinishStop(bool lineClosed);

    bool m_printDebug = false;
    SerialPort::PortCfg m_requestedPort;
    TvpRequest::HandlingParams m_handling;

    QHostAddress m_listenAddress = QHostAddress(QHostAddress::Any);
    AddressAllowList m_allowedClients;
    int m_maxConnections;

    QWebSocketServer *m_server = nullptr;
    LowDelayListener *m_listener = nullptr;
    QList<QWebSocket *> m_clients;
    QWebSocket *m_sender = nullptr;
    QWebSocket *m_owner = nullptr;
    quint8 m_pingCounter = 0;
    // Where each client stands with the ping of the current round.
    enum PongState { PongAnswered, PongAwaited, PongWrong };
    QHash<QWebSocket *, PongState> m_pongStates;
    QHash<QWebSocket *, int> m_missedPings;
    QTimer *m_pingTimer;
    BoundedSender *m_fanOut;
    // Taken by the sockets, not yet confirmed to the worker.
    qint64 m_heldLineBytes = 0;
    int m_heldLineMessages = 0;

    SerialPort *m_port = nullptr; // forgotten as soon as closing starts; it deletes itself
    QPointer<QThread> m_portThread;
    int m_portState = PortClosed;
    bool m_closingOpenPort = false;
    QTimer *m_stuckTimer;

    enum StopStep { Running, ClosingLine, ClosingClients, Stopped };
    StopStep m_stopStep = Running;
    QTimer *m_stopTimer = nullptr;
    bool m_portAbandoned = false; // the line did not close when stopping: its thread is left to the exit
};
