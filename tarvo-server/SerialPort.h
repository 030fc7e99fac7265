#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>

class QSerialPort;
class QTcpSocket;
class QTimer;
class QUdpSocket;

// Owns one line: a serial device, or a TCP connection or UDP socket standing in
// for one. Lives in a worker thread of its own and polls the line every
// millisecond, gathering received bytes into messages that end after a quiet
// time (or at a fixed length), and sends writes at once or, during a reception,
// from a bounded queue between receptions. The setters are called from other
// threads, so every public operation takes the object's one mutex.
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

    // Longest message gathered before it is delivered without waiting for silence.
    static constexpr int s_maxMessageLength = 64 * 1024;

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

public slots:
    void start();
    void finish();
    void writeData(const QByteArray &data);
    void readData();
    void update();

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
    bool doOpenDevice();
    void doCloseDevice();
    void doResetReception();
    bool doWriteNow(const QByteArray &data, int timeoutMs, bool discardBuffers);
    void doSendQueueHead();
    void doTxStep();
    void doExpireQueueHead();
    void doTrace(const QString &text) const;
    void onDeviceFailure(const QString &error);
    QString deviceErrorString() const;

    mutable QRecursiveMutex m_mutex;
    PortCfg m_cfg;

    QSerialPort *m_serial = nullptr;
    QTcpSocket *m_tcp = nullptr;
    QUdpSocket *m_udp = nullptr;
    QHostAddress m_udpPeer;

    bool m_running = false;
    bool m_receiving = false;
    bool m_rxStart = true;
    bool m_txAllowed = false;
    bool m_deviceLost = false;
    QByteArray m_rxBuffer;
    QList<QByteArray> m_txQueue;
    QElapsedTimer m_txTimer;
    QElapsedTimer m_rxTimer;
    QTimer *m_updateTimer = nullptr;

    bool m_alwaysListening = false;
    bool m_leadingZeroDeleting = false;
    int m_silenceTime = 10;
    int m_txTimeout = 40;
    int m_rxTimeout = 80;
    int m_cutOffLength = 0;
    int m_maxTxQueue = 10;
    bool m_printDebug = false;
};
