#include "SerialPort.h"
#include "log.h"

#include <QHostInfo>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace {

QString hex(const QByteArray &data)
{
    return QString::fromLatin1(data.toHex());
}

} // namespace

SerialPort::SerialPort(QObject *parent)
    : QObject(parent)
{
}

SerialPort::~SerialPort()
{
    QMutexLocker locker(&m_mutex);
    doCloseDevice();
    m_txQueue.clear();
    m_rxBuffer.clear();
}

void SerialPort::configurePort(const PortCfg &cfg)
{
    QMutexLocker locker(&m_mutex);
    m_cfg = cfg;
}

SerialPort::PortCfg SerialPort::portCfg() const
{
    QMutexLocker locker(&m_mutex);
    return m_cfg;
}

int SerialPort::parsePortName(const QString &name, QString *host, quint16 *port, quint16 *localPort)
{
    const int colon = name.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return SerialType;

    if (host) {
        QString hostPart = name.left(colon);
        const int open = hostPart.indexOf(QLatin1Char('['));
        const int close = open >= 0 ? hostPart.indexOf(QLatin1Char(']'), open + 1) : -1;
        if (open >= 0 && close > open)
            hostPart = hostPart.mid(open + 1, close - open - 1);
        *host = hostPart;
    }

    const QString rest = name.mid(colon + 1);
    const int open = rest.indexOf(QLatin1Char('('));
    const int close = rest.indexOf(QLatin1Char(')'));
    if (port) {
        bool ok = false;
        const uint value = (open >= 0 ? rest.left(open) : rest).toUInt(&ok);
        *port = (ok && value <= 0xFFFF) ? quint16(value) : 0;
    }
    if (open >= 0 && close >= 0 && open < close) {
        if (localPort) {
            bool ok = false;
            const uint value = rest.mid(open + 1, close - open - 1).toUInt(&ok);
            *localPort = (ok && value <= 0xFFFF) ? quint16(value) : 0;
        }
        return UdpType;
    }
    return TcpType;
}

bool SerialPort::isRunning() const
{
    QMutexLocker locker(&m_mutex);
    return m_running;
}

bool SerialPort::isAlwaysListening() const
{
    QMutexLocker locker(&m_mutex);
    return m_alwaysListening;
}

bool SerialPort::isLeadingZeroDeleting() const
{
    QMutexLocker locker(&m_mutex);
    return m_leadingZeroDeleting;
}

int SerialPort::silenceTime() const
{
    QMutexLocker locker(&m_mutex);
    return m_silenceTime;
}

int SerialPort::txTimeout() const
{
    QMutexLocker locker(&m_mutex);
    return m_txTimeout;
}

int SerialPort::rxTimeout() const
{
    QMutexLocker locker(&m_mutex);
    return m_rxTimeout;
}

int SerialPort::cutOffLength() const
{
    QMutexLocker locker(&m_mutex);
    return m_cutOffLength;
}

int SerialPort::maxTxQueue() const
{
    QMutexLocker locker(&m_mutex);
    return m_maxTxQueue;
}

bool SerialPort::printDebugEnabled() const
{
    QMutexLocker locker(&m_mutex);
    return m_printDebug;
}

int SerialPort::txQueue() const
{
    QMutexLocker locker(&m_mutex);
    return m_txQueue.size();
}

void SerialPort::setAlwaysListening(bool enabled)
{
    QMutexLocker locker(&m_mutex);
    // Switching on starts an endless reception at once; switching off lets a
    // running reception end normally. Setting it on again while on keeps the
    // message being gathered: the server passes all parameters on every change.
    if (enabled && !m_alwaysListening) {
        doResetReception();
        m_receiving = true;
    }
    m_alwaysListening = enabled;
}

void SerialPort::setLeadingZeroDeleting(bool enabled)
{
    QMutexLocker locker(&m_mutex);
    m_leadingZeroDeleting = enabled;
}

void SerialPort::setSilenceTime(int ms)
{
    QMutexLocker locker(&m_mutex);
    m_silenceTime = ms;
}

void SerialPort::setTxTimeout(int ms)
{
    QMutexLocker locker(&m_mutex);
    m_txTimeout = ms;
}

void SerialPort::setRxTimeout(int ms)
{
    QMutexLocker locker(&m_mutex);
    m_rxTimeout = ms;
}

void SerialPort::setCutOffLength(int bytes)
{
    QMutexLocker locker(&m_mutex);
    m_cutOffLength = bytes;
}

void SerialPort::setMaxTxQueue(int count)
{
    QMutexLocker locker(&m_mutex);
    m_maxTxQueue = count;
}

void SerialPort::setPrintDebugEnabled(bool enabled)
{
    QMutexLocker locker(&m_mutex);
    m_printDebug = enabled;
}

void SerialPort::start()
{
    QMutexLocker locker(&m_mutex);
    if (m_running)
        return;
    if (!doOpenDevice())
        return;

    m_deviceLost = false;

    m_updateTimer = new QTimer(this);
    m_updateTimer->setTimerType(Qt::PreciseTimer);
    m_updateTimer->setInterval(1);
    connect(m_updateTimer, &QTimer::timeout, this, &SerialPort::update);
    m_updateTimer->start();

    m_txQueue.clear();
    m_txTimer.restart();
    doResetReception();
    m_receiving = m_alwaysListening;
    m_running = true;
    m_txAllowed = true;
    emit started();
}

bool SerialPort::doOpenDevice()
{
    switch (m_cfg.type) {
    case TcpType: {
        m_tcp = new QTcpSocket(this);
        m_tcp->connectToHost(m_cfg.host, m_cfg.port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        if (m_tcp->state() != QAbstractSocket::ConnectedState && m_tcp->state() != QAbstractSocket::UnconnectedState
            && !m_tcp->waitForConnected(m_cfg.connectTimeout)) {
            const QString error = m_tcp->errorString();
            delete m_tcp;
            m_tcp = nullptr;
            emit errorStarting(error);
            return false;
        }
        connect(m_tcp, &QTcpSocket::disconnected, this, [this] {
            if (!m_cfg.reconnect)
                onDeviceFailure(QStringLiteral("Connection closed by the remote host"));
        });
        return true;
    }
    case UdpType: {
        m_udp = new QUdpSocket(this);
        m_udpPeer = QHostAddress(m_cfg.host);
        if (m_udpPeer.isNull()) {
            // A host name: resolve it once, here in the worker thread.
            const QHostInfo info = QHostInfo::fromName(m_cfg.host);
            if (!info.addresses().isEmpty())
                m_udpPeer = info.addresses().constFirst();
        }
        if (m_udpPeer.isNull()) {
            delete m_udp;
            m_udp = nullptr;
            emit errorStarting(QStringLiteral("Host %1 not found").arg(m_cfg.host));
            return false;
        }
        if (!m_udp->bind(m_cfg.localPort)) {
            const QString error = m_udp->errorString();
            delete m_udp;
            m_udp = nullptr;
            emit errorStarting(error);
            return false;
        }
        return true;
    }
    default: {
        m_serial = new QSerialPort(m_cfg.name, this);
        const struct
        {
            const char *name;
            bool ok;
        } settings[] = {
            {"baud rate", m_serial->setBaudRate(m_cfg.baudRate, QSerialPort::AllDirections)},
            {"data bits", m_serial->setDataBits(QSerialPort::DataBits(m_cfg.dataBits))},
            {"parity", m_serial->setParity(QSerialPort::Parity(m_cfg.parity))},
            {"stop bits", m_serial->setStopBits(QSerialPort::StopBits(m_cfg.stopBits))},
            {"flow control", m_serial->setFlowControl(QSerialPort::FlowControl(m_cfg.flowControl))},
        };
        bool configured = true;
        for (const auto &setting : settings) {
            if (!setting.ok) {
                logWarning(QStringLiteral("Unable to set the %1 of %2: %3.")
                               .arg(QLatin1String(setting.name), highlight(m_cfg.name), m_serial->errorString()));
                configured = false;
            }
        }
        if (!configured || !m_serial->open(QIODevice::ReadWrite)) {
            const QString error = m_serial->errorString();
            delete m_serial;
            m_serial = nullptr;
            emit errorStarting(error);
            return false;
        }
        // An unplugged adapter shows as read or resource errors in a tight loop.
        connect(m_serial, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
            if (error == QSerialPort::ReadError || error == QSerialPort::ResourceError)
                onDeviceFailure(m_serial ? m_serial->errorString() : QString());
        });
        return true;
    }
    }
}

void SerialPort::finish()
{
    QMutexLocker locker(&m_mutex);
    doCloseDevice();
    m_running = false;
    emit finished();
}

void SerialPort::doCloseDevice()
{
    delete m_updateTimer;
    m_updateTimer = nullptr;

    if (m_tcp) {
        m_tcp->disconnect(this);
        if (m_tcp->state() == QAbstractSocket::ConnectedState) {
            m_tcp->disconnectFromHost();
            if (m_tcp->state() != QAbstractSocket::UnconnectedState)
                m_tcp->waitForDisconnected(30000);
        }
        delete m_tcp;
        m_tcp = nullptr;
    }
    if (m_udp) {
        if (m_udp->state() == QAbstractSocket::BoundState)
            m_udp->close();
        delete m_udp;
        m_udp = nullptr;
    }
    if (m_serial) {
        m_serial->disconnect(this);
        m_serial->close();
        delete m_serial;
        m_serial = nullptr;
    }
}

void SerialPort::onDeviceFailure(const QString &error)
{
    QMutexLocker locker(&m_mutex);
    if (!m_running || m_deviceLost)
        return;
    // Stop polling now; the device itself is closed from the event loop, outside
    // the device's own signal emission.
    m_deviceLost = true;
    if (m_updateTimer)
        m_updateTimer->stop();
    QMetaObject::invokeMethod(this, [this, error] {
        QMutexLocker locker(&m_mutex);
        if (!m_running)
            return;
        doCloseDevice();
        m_running = false;
        emit errorDeviceLost(error);
    }, Qt::QueuedConnection);
}

void SerialPort::writeData(const QByteArray &data)
{
    QMutexLocker locker(&m_mutex);
    if (!m_running || (!m_serial && !m_tcp && !m_udp)) {
        emit errorPortNotOpened();
        return;
    }

    if (m_receiving) {
        if (m_txQueue.size() >= m_maxTxQueue) {
            if (m_printDebug)
                logWarning(QStringLiteral("TX QUEUE FULL"));
            emit errorTxQueueFull();
            return;
        }
        if (m_txQueue.isEmpty())
            m_txTimer.restart();
        m_txQueue.append(data);
        doTrace(QStringLiteral("QUEUED  DATA %1").arg(hex(data)));
        return;
    }

    doTrace(QStringLiteral("TX SEND DATA %1").arg(hex(data)));
    if (doWriteNow(data, m_txTimeout, true))
        emit bytesWritten(data.size());
}

// Writes one block; for a serial device waits until it left the buffer.
// Emits errorTxTimeout() and returns false when the block did not go out.
bool SerialPort::doWriteNow(const QByteArray &data, int timeoutMs, bool discardBuffers)
{
    qint64 written = -1;
    if (m_udp) {
        written = m_udp->writeDatagram(data, m_udpPeer, m_cfg.port);
    } else if (m_tcp) {
        written = m_tcp->write(data);
    } else if (m_serial) {
        if (discardBuffers)
            m_serial->clear(QSerialPort::AllDirections);
        written = m_serial->write(data);
        if (written < 0 || !m_serial->waitForBytesWritten(timeoutMs)) {
            doTrace(QStringLiteral("TX TIMED OUT"));
            emit errorTxTimeout();
            return false;
        }
    }
    if (written < 0) {
        logWarning(QStringLiteral("Unable to write to %1: %2.").arg(m_cfg.name, deviceErrorString()));
        emit errorTxTimeout();
        return false;
    }
    doTrace(QStringLiteral("TX %1").arg(data.size(), 9));
    return true;
}

QString SerialPort::deviceErrorString() const
{
    if (m_udp)
        return m_udp->errorString();
    if (m_tcp)
        return m_tcp->errorString();
    if (m_serial)
        return m_serial->errorString();
    return QString();
}

void SerialPort::readData()
{
    QMutexLocker locker(&m_mutex);
    if (!m_running || (!m_serial && !m_tcp && !m_udp)) {
        emit errorPortNotOpened();
        return;
    }
    doResetReception();
    m_receiving = true;
}

void SerialPort::doResetReception()
{
    m_rxBuffer.clear();
    m_rxTimer.restart();
    m_rxStart = true;
}

void SerialPort::update()
{
    QMutexLocker locker(&m_mutex);
    if (!m_running || m_deviceLost || (!m_serial && !m_tcp && !m_udp))
        return;

    if (!m_receiving && m_rxBuffer.isEmpty()) {
        // Between receptions only writes left in the queue by the last
        // reception need attention: send them instead of letting them rot.
        if (!m_txQueue.isEmpty()) {
            if (m_txAllowed)
                doTxStep();
            doExpireQueueHead();
        }
        return;
    }

    if (m_tcp && m_cfg.reconnect && m_tcp->state() == QAbstractSocket::UnconnectedState) {
        m_tcp->connectToHost(m_cfg.host, m_cfg.port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        if (m_tcp->state() != QAbstractSocket::ConnectedState && !m_tcp->waitForConnected(m_cfg.connectTimeout))
            return;
    }

    const bool available = m_udp ? m_udp->hasPendingDatagrams()
                                 : (m_tcp ? m_tcp->bytesAvailable() > 0 : m_serial->bytesAvailable() > 0);
    bool sendNext = false;
    if (available) {
        qint64 received = 0;
        if (m_udp) {
            while (m_udp->hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_udp->receiveDatagram();
                received += datagram.data().size();
                m_rxBuffer.append(datagram.data());
            }
        } else {
            const QByteArray chunk = m_tcp ? m_tcp->readAll() : m_serial->readAll();
            received = chunk.size();
            m_rxBuffer.append(chunk);
        }
        doTrace(QStringLiteral("RX %1 %2").arg(received, 9).arg(hex(m_rxBuffer)));

        if (m_rxStart && m_leadingZeroDeleting && m_rxBuffer.startsWith('\0')) {
            int zeros = 0;
            while (zeros < m_rxBuffer.size() && m_rxBuffer.at(zeros) == '\0')
                ++zeros;
            m_rxBuffer.remove(0, zeros);
        }
        if (m_cutOffLength > 0) {
            while (m_rxBuffer.size() >= m_cutOffLength) {
                emit dataRead(m_rxBuffer.left(m_cutOffLength));
                m_rxBuffer.remove(0, m_cutOffLength);
            }
        }
        // A line that never falls quiet (noise, a streaming device) must not
        // grow the buffer without end: hand over what has gathered so far.
        if (m_rxBuffer.size() >= s_maxMessageLength) {
            doTrace(QStringLiteral("RX   MAX LENGTH"));
            emit dataRead(m_rxBuffer);
            m_rxBuffer.clear();
        }
        m_rxStart = false;
        m_txAllowed = false;
        m_rxTimer.restart();
        doExpireQueueHead();
        return;
    }

    if (!m_rxBuffer.isEmpty()) {
        if (m_rxTimer.elapsed() >= m_silenceTime) {
            doTrace(QStringLiteral("RX   SILENCE"));
            const QByteArray message = m_rxBuffer;
            m_rxBuffer.clear();
            emit dataRead(message);
            if (m_alwaysListening)
                m_rxTimer.restart();
            else
                m_receiving = false;
            m_rxStart = true;
            m_txAllowed = true;
            sendNext = true;
        }
    } else if (m_rxTimer.elapsed() > m_rxTimeout) {
        doTrace(QStringLiteral("RX TIMED OUT"));
        if (m_alwaysListening) {
            m_rxTimer.restart();
        } else {
            emit errorRxTimeout();
            m_receiving = false;
        }
        m_rxStart = true;
        m_txAllowed = true;
        sendNext = true;
    }

    if (sendNext || m_txAllowed)
        doTxStep();
    doExpireQueueHead();
}

// Sends the oldest queued write if there is one; afterwards sending waits for
// the next reception end when always listening.
void SerialPort::doTxStep()
{
    if (!m_txQueue.isEmpty())
        doSendQueueHead();
    m_txAllowed = !m_alwaysListening;
}

void SerialPort::doSendQueueHead()
{
    const QByteArray data = m_txQueue.takeFirst();
    const qint64 remaining = qint64(m_txTimeout) - m_txTimer.elapsed();
    doTrace(QStringLiteral("TX SEND DATA %1").arg(hex(data)));
    if (remaining <= 0) {
        doTrace(QStringLiteral("TX EXPIRED"));
        emit errorTxTimeout();
    } else if (doWriteNow(data, int(remaining), false)) {
        emit bytesWritten(data.size());
    }
    if (!m_txQueue.isEmpty())
        m_txTimer.restart();
}

void SerialPort::doExpireQueueHead()
{
    if (m_txQueue.isEmpty() || m_txTimer.elapsed() <= m_txTimeout)
        return;
    m_txQueue.removeFirst();
    if (!m_txQueue.isEmpty())
        m_txTimer.restart();
    emit errorTxTimeout();
}

void SerialPort::doTrace(const QString &text) const
{
    if (m_printDebug)
        logDebug(text);
}
