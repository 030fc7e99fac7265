#pragma once

#include "MessageGatherer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QIODevice;
class QSerialPort;
class QTcpSocket;
class QTimer;
class QUdpSocket;

// Owns one line: a serial device, or a TCP connection or UDP socket standing in
// for one. Lives in a worker thread of its own and sleeps until the device has
// data or a deadline of the rules is due: received bytes are gathered into
// messages by a MessageGatherer, and writes go out at once or, during a
// reception, from a bounded queue between receptions. The setters may be called
// from any thread: they store the values under a lock that is never held across
// a wait, and the worker takes them over at its next step.
class SerialPort : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SerialPort)
    Q_PROPERTY(bool isRunning READ isRunning)
    Q_PROPERTY(bool isAlwaysListening READ isAlwaysListening WRITE setAlwaysListening)
    Q_PROPERTY(bool isLeadingZeroDeleting READ isLeadingZeroDeleting WRITE setLeadingZeroDeleting)
    Q_PROPERTY(int silenceTime READ silenceTime WRITE setSilenceTime)
    Q_PROPERTY(int txTimeout READ txTimeout WRITE setTxTimeout)
    Q_PROPERTY(int rxTimeout READ rxTimeout WRITE setRxTimeout)
    Q_PROPERTY(int cutOffLength READ cutOffLength WRITE setCutOffLength)
    Q_PROPERTY(int maxTxQueue READ maxTxQueue WRITE setMaxTxQueue)
    Q_PROPERTY(bool printDebugEnabled READ printDebugEnabled WRITE setPrintDebugEnabled)

public:
    enum PortType { SerialType = 0, TcpType = 1, UdpType = 2 };

    static constexpr int s_maxMessageLength = MessageGatherer::s_maxMessageLength;
    // Most bytes the device object keeps for us while reading is paused; beyond
    // it the line itself holds them back.
    static constexpr qint64 s_deviceReadBufferSize = 64 * 1024;
    // Most bytes a TCP endpoint or a serial device may leave unsent in this
    // process; a write beyond it is refused like one into a full queue. The
    // largest client message fits.
    static constexpr qint64 s_maxWriteBacklog = 1024 * 1024;
    // A graceful TCP disconnect waits this long for the peer to take the rest,
    // then the connection is aborted: well inside the server's stuck-port watchdog.
    static constexpr int s_tcpCloseTimeoutMs = 3000;
    // Most writes, and most bytes, on their way to the worker at once (see
    // reserveWrite()): a serial write may hold the worker for "tx_timeout".
    static constexpr int s_maxPostedWrites = 256;
    static constexpr qint64 s_maxPostedWriteBytes = 2 * 1024 * 1024;

    struct PortCfg
    {
        int type = SerialType;
        QString name = QStringLiteral("ttyS0");
        int baudRate = 9600;
        int dataBits = 8;
        int parity = 0;
        int stopBits = 1;
        int flowControl = 0;
        QString host;
        quint16 port = 0;
        quint16 localPort = 0;
        int connectTimeout = 10000;
        bool reconnect = false;
    };

    explicit SerialPort(QObject *parent = nullptr);
    ~SerialPort() override;

    void configurePort(const PortCfg &cfg);
    PortCfg portCfg() const;

    // Tells the port type from its name: 0 serial device ("ttyS0"), 1 TCP
    // ("host:port"), 2 UDP ("host:port(localPort)"). An IPv6 host may be written
    // in square brackets; the brackets are not part of the returned host.
    static int parsePortName(const QString &name, QString *host = nullptr, quint16 *port = nullptr,
                             quint16 *localPort = nullptr);

    bool isRunning() const;
    bool isAlwaysListening() const;
    bool isLeadingZeroDeleting() const;
    int silenceTime() const;
    int txTimeout() const;
    int rxTimeout() const;
    int cutOffLength() const;
    int maxTxQueue() const;
    bool printDebugEnabled() const;
    bool isPrintDebugEnabled() const { return printDebugEnabled(); } // the server's spelling
    int txQueue() const;

    void setAlwaysListening(bool enabled);
    void setLeadingZeroDeleting(bool enabled);
    void setSilenceTime(int ms);
    void setTxTimeout(int ms);
    void setRxTimeout(int ms);
    void setCutOffLength(int bytes);
    void setMaxTxQueue(int count);
    void setPrintDebugEnabled(bool enabled);
    // Most bytes, and most messages, handed on by dataRead() and not yet
    // confirmed through confirmDataRead(); reading from the line pauses at
    // either, so the worker never runs ahead of a busy receiver without bound,
    // and the line's own buffer holds the rest. Messages ending by their
    // silence wait too, so a pause never cuts a message. 0: no limit.
    void setReadAheadLimit(qint64 bytes);
    qint64 readAheadLimit() const;
    // Called from the sender's thread before handing a write over with a queued
    // writeReservedData(): false when the writes on their way already reach a
    // bound, and the write is to be refused like one into a full queue. A line
    // that cannot take its writes then makes them wait nowhere but at the client.
    bool reserveWrite(qint64 bytes);
    void setReadAheadMessages(int messages);
    int readAheadMessages() const;

public slots:
    void start();
    void finish();
    void writeData(const QByteArray &data);
    // writeData() for a write that reserveWrite() admitted.
    void writeReservedData(const QByteArray &data);
    void readData();
    // One step of the rules: takes over changed parameters, reads what the
    // device holds, ends messages, times out, sends or expires queued writes.
    void update();
    void confirmDataRead(qint64 bytes, int messages);

signals:
    void started();
    void finished();
    void bytesWritten(qint64 bytes);
    void dataRead(const QByteArray &data);
    void errorStarting(const QString &error);
    void errorPortNotOpened();
    void errorTxQueueFull();
    void errorTxTimeout();
    void errorRxTimeout();
    // The open device failed for good (an unplugged adapter, a closed TCP peer);
    // polling has stopped and the device is closed.
    void errorDeviceLost(const QString &error);

private:
    struct Params
    {
        bool alwaysListening = false;
        bool leadingZeroDeleting = false;
        int silenceTime = 10;
        int txTimeout = 40;
        int rxTimeout = 80;
        int cutOffLength = 0;
        int maxTxQueue = 10;
        bool printDebug = false;
        qint64 readAheadLimit = 0;
        int readAheadMessages = 0;
    };

    template<typename Change>
    void doChangeParams(Change &&change);
    void doApplyParams();
    bool doOpenDevice();
    void doCloseDevice();
    void doReadAvailable();
    bool doReadingPaused() const;
    QByteArray doTakeInput(qint64 maxBytes);
    void doService();
    void doArmTimer();
    bool doWriteNow(const QByteArray &data, int timeoutMs, bool discardBuffers);
    bool doCheckBacklog(const QIODevice *device, qint64 bytes);
    void doSendQueueHead();
    void doTxStep();
    void doExpireQueueHead(qint64 now);
    void onGatheredMessage(const QByteArray &message);
    void onDeviceFailure(const QString &error);
    QString deviceErrorString() const;
    bool hasDevice() const { return m_serial || m_tcp || m_udp; }
    qint64 now() const { return m_clock.nsecsElapsed() / 1000; }
    // Trace texts are built only when they are printed.
    template<typename Text>
    void doTrace(Text &&text) const
    {
        if (m_applied.printDebug)
            logTrace(text());
    }
    static void logTrace(const QString &text);

    // Shared with other threads: the parameters as last set, and two readings.
    mutable QMutex m_paramsMutex;
    PortCfg m_cfg;
    Params m_params;
    bool m_paramsChanged = false;
    bool m_applyPosted = false;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_txQueueSize{0};
    std::atomic<int> m_postedWrites{0};
    std::atomic<qint64> m_postedWriteBytes{0};

    // Worker thread only.
    Params m_applied;
    PortCfg m_openCfg;
    QElapsedTimer m_clock;
    MessageGatherer *m_gatherer;
    QSerialPort *m_serial = nullptr;
    QTcpSocket *m_tcp = nullptr;
    QUdpSocket *m_udp = nullptr;
    QHostAddress m_udpPeer;
    bool m_deviceLost = false;
    bool m_writing = false; // a serial write is waiting to leave
    bool m_txAllowed = false;
    QList<QByteArray> m_txQueue;
    qint64 m_txQueuedAt = 0; // when the oldest queued write began to wait
    qint64 m_unconfirmed = 0;
    int m_unconfirmedMessages = 0;
    QByteArray m_udpInput; // the rest of a datagram that did not fit the read-ahead
    QTimer *m_deadlineTimer = nullptr;
};
