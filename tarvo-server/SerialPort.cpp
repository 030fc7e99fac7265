/*
 * Runs one line, which is a serial device, a TCP connection or a UDP peer chosen by the configured
 * type, and feeds its received bytes through a MessageGatherer whose messages leave as dataRead().
 * Writes go out at once, or wait in a queue while a reception runs until the line falls free.
 * Parameters are changed under m_paramsMutex and taken over by the worker through doApplyParams()
 * at its next step. Reading pauses while unconfirmed bytes or messages reach the read-ahead
 * limits, and one single-shot timer drives every time rule. configurePort() then start() opens the
 * device; finish() or a device failure closes it.
 */
#include "SerialPort.h"
#include "log.h"

#include <QHostInfo>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <limits>
#include <poll.h>
#include <utility>

namespace {

QString hex(const QByteArray &data)
{
    return QString::fromLatin1(data.toHex());
}

constexpr qint64 s_usPerMs = 1000;

bool isHungUp(int fd)
{
    // Polls without waiting. A negative descriptor, or one reported as hung up, failed or invalid,
    // counts as gone; a poll that finds nothing or fails counts as alive.
    pollfd state{fd, POLLIN, 0};
    return fd < 0 || (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)));
}

} // namespace

SerialPort::SerialPort(QObject *parent)
    : QObject(parent)
    , m_gatherer(new MessageGatherer(this))
{
    m_clock.start();
    // Gathered messages pass through onGatheredMessage() so that each one is counted for the
    // read-ahead before dataRead() leaves.
    connect(m_gatherer, &MessageGatherer::messageReady, this, &SerialPort::onGatheredMessage);
    connect(m_gatherer, &MessageGatherer::lineFree, this, [this] { m_txAllowed = true; });
    connect(m_gatherer, &MessageGatherer::rxTimedOut, this, &SerialPort::errorRxTimeout);
}

SerialPort::~SerialPort()
{
    doCloseDevice();
    m_txQueue.clear();
}

void SerialPort::configurePort(const PortCfg &cfg)
{
    QMutexLocker locker(&m_paramsMutex);
    // Only stored here: start() copies it into m_openCfg, so a change reaches the device at the
    // next start, not on a running one.
    m_cfg = cfg;
}

SerialPort::PortCfg SerialPort::portCfg() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_cfg;
}

int SerialPort::parsePortName(const QString &name, QString *host, quint16 *port, quint16 *localPort)
{
    // The last colon decides the type. With no colon the name is a serial device;
    // "port(localPort)" after it means UDP, and a bare port means TCP. For example,
    // "[::1]:5000(6000)" gives host ::1, port 5000, local port 6000 and UdpType, while "host:5000"
    // gives TcpType.
    const int colon = name.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return SerialType;

    if (host) {
        // Square brackets around the host are stripped, and text outside them is dropped.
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
        // The port is the text before '(' when there is one; a non-number or a value above 65535
        // gives 0.
        const uint value = (open >= 0 ? rest.left(open) : rest).toUInt(&ok);
        *port = (ok && value <= 0xFFFF) ? quint16(value) : 0;
    }
    // Only a '(' before a ')' makes it UDP; a lone or reversed parenthesis leaves the name TCP.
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
    return m_running;
}

int SerialPort::txQueue() const
{
    // Reads the count that is copied into m_txQueueSize after every change of m_txQueue, not the
    // list itself.
    return m_txQueueSize;
}

bool SerialPort::isAlwaysListening() const
{
    QMutexLocker locker(&m_paramsMutex);
    // These getters report the values last requested, which the worker may not have taken over
    // into m_applied yet.
    return m_params.alwaysListening;
}

bool SerialPort::isLeadingZeroDeleting() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.leadingZeroDeleting;
}

int SerialPort::silenceTime() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.silenceTime;
}

int SerialPort::txTimeout() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.txTimeout;
}

int SerialPort::rxTimeout() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.rxTimeout;
}

int SerialPort::cutOffLength() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.cutOffLength;
}

int SerialPort::maxTxQueue() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.maxTxQueue;
}

bool SerialPort::printDebugEnabled() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.printDebug;
}

qint64 SerialPort::readAheadLimit() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.readAheadLimit;
}

int SerialPort::readAheadMessages() const
{
    QMutexLocker locker(&m_paramsMutex);
    return m_params.readAheadMessages;
}

void SerialPort::setAlwaysListening(bool enabled)
{
    // Every setter only records the value through doChangeParams(); the gatherer sees it after the
    // next doApplyParams().
    doChangeParams([=](Params &params) { params.alwaysListening = enabled; });
}

void SerialPort::setLeadingZeroDeleting(bool enabled)
{
    doChangeParams([=](Params &params) { params.leadingZeroDeleting = enabled; });
}

void SerialPort::setSilenceTime(int ms)
{
    doChangeParams([=](Params &params) { params.silenceTime = ms; });
}

void SerialPort::setTxTimeout(int ms)
{
    doChangeParams([=](Params &params) { params.txTimeout = ms; });
}

void SerialPort::setRxTimeout(int ms)
{
    doChangeParams([=](Params &params) { params.rxTimeout = ms; });
}

void SerialPort::setCutOffLength(int bytes)
{
    doChangeParams([=](Params &params) { params.cutOffLength = bytes; });
}

void SerialPort::setMaxTxQueue(int count)
{
    doChangeParams([=](Params &params) { params.maxTxQueue = count; });
}

void SerialPort::setPrintDebugEnabled(bool enabled)
{
    doChangeParams([=](Params &params) { params.printDebug = enabled; });
}

void SerialPort::setReadAheadLimit(qint64 bytes)
{
    doChangeParams([=](Params &params) { params.readAheadLimit = bytes; });
}

void SerialPort::setReadAheadMessages(int messages)
{
    doChangeParams([=](Params &params) { params.readAheadMessages = messages; });
}

bool SerialPort::reserveWrite(qint64 bytes)
{
    // Bounds how many writes and bytes can be waiting to reach the worker. writeReservedData()
    // gives the reservation back, and false means nothing was reserved.
    if (m_postedWrites >= s_maxPostedWrites || m_postedWriteBytes + bytes > s_maxPostedWriteBytes)
        return false;
    ++m_postedWrites;
    m_postedWriteBytes += bytes;
    return true;
}

template<typename Change>
void SerialPort::doChangeParams(Change &&change)
{
    bool post = false;
    {
        QMutexLocker locker(&m_paramsMutex);
        change(m_params);
        m_paramsChanged = true;
        // Only the first change after an apply posts update(). Later changes just modify m_params
        // until doApplyParams() clears m_applyPosted.
        post = !m_applyPosted;
        m_applyPosted = true;
    }
    // The worker takes the values over at its next step; this one makes sure
    // there is a next step even on a quiet line.
    if (post)
        QMetaObject::invokeMethod(this, &SerialPort::update, Qt::QueuedConnection);
}

void SerialPort::doApplyParams()
{
    Params params;
    {
        QMutexLocker locker(&m_paramsMutex);
        // Cleared first, so that a change made after this point posts a new update().
        m_applyPosted = false;
        if (!m_paramsChanged)
            return;
        m_paramsChanged = false;
        params = m_params;
    }
    // m_applied is the worker's own copy. The read-ahead, queue and time-out checks use it without
    // locking.
    m_applied = params;
    m_gatherer->setLeadingZeroDeleting(params.leadingZeroDeleting);
    m_gatherer->setSilenceTime(params.silenceTime);
    m_gatherer->setRxTimeout(params.rxTimeout);
    m_gatherer->setCutOffLength(params.cutOffLength);
    m_gatherer->setTraceEnabled(params.printDebug);
    // Switching always-listening on starts a reception at this moment; a gatherer that listens
    // already keeps its running one.
    m_gatherer->setAlwaysListening(params.alwaysListening, now());
}

void SerialPort::start()
{
    // Pending parameters are applied even when the port is running already.
    doApplyParams();
    if (m_running)
        return;
    {
        QMutexLocker locker(&m_paramsMutex);
        m_openCfg = m_cfg;
    }
    // On failure, doOpenDevice() has already emitted errorStarting() and nothing runs.
    if (!doOpenDevice())
        return;

    m_deviceLost = false;
    // The timer exists only while running. doArmTimer() does nothing without it, and
    // doCloseDevice() deletes it.
    m_deadlineTimer = new QTimer(this);
    m_deadlineTimer->setSingleShot(true);
    m_deadlineTimer->setTimerType(Qt::PreciseTimer);
    connect(m_deadlineTimer, &QTimer::timeout, this, &SerialPort::doService);

    m_txQueue.clear();
    m_txQueueSize = 0;
    m_txQueuedAt = now();
    m_unconfirmed = 0;
    m_unconfirmedMessages = 0;
    m_udpInput.clear();
    m_gatherer->reset(now());
    m_running = true;
    m_txAllowed = true;
    emit started();
    // Takes bytes that are already waiting and arms the first deadline.
    update();
}

bool SerialPort::doOpenDevice()
{
    switch (m_openCfg.type) {
    case TcpType: {
        m_tcp = new QTcpSocket(this);
        m_tcp->connectToHost(m_openCfg.host, m_openCfg.port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        // Only a connection still in progress is waited for, up to connectTimeout. A socket that
        // is already connected, or already back in the unconnected state, goes on without the
        // wait.
        if (m_tcp->state() != QAbstractSocket::ConnectedState && m_tcp->state() != QAbstractSocket::UnconnectedState
            && !m_tcp->waitForConnected(m_openCfg.connectTimeout)) {
            const QString error = m_tcp->errorString();
            delete m_tcp;
            m_tcp = nullptr;
            emit errorStarting(error);
            return false;
        }
        // A bounded read buffer makes the device stop taking input once it holds this much, so a
        // paused reader holds back the line rather than memory.
        m_tcp->setReadBufferSize(s_deviceReadBufferSize);
        connect(m_tcp, &QTcpSocket::readyRead, this, &SerialPort::doReadAvailable);
        connect(m_tcp, &QTcpSocket::disconnected, this, [this] {
            if (!m_openCfg.reconnect) {
                onDeviceFailure(QStringLiteral("Connection closed by the remote host"));
                return;
            }
            // Asynchronously: the worker keeps serving the rules meanwhile.
            QTimer::singleShot(0, m_tcp, [this] {
                m_tcp->connectToHost(m_openCfg.host, m_openCfg.port, QIODevice::ReadWrite,
                                     QAbstractSocket::AnyIPProtocol);
            });
        });
        return true;
    }
    case UdpType: {
        m_udp = new QUdpSocket(this);
        m_udpPeer = QHostAddress(m_openCfg.host);
        // A literal address is used directly. For a host name the address is null, which leads to
        // the blocking lookup below.
        if (m_udpPeer.isNull()) {
            // A host name: resolve it once, here in the worker thread.
            const QHostInfo info = QHostInfo::fromName(m_openCfg.host);
            if (!info.addresses().isEmpty())
                m_udpPeer = info.addresses().constFirst();
        }
        if (m_udpPeer.isNull()) {
            delete m_udp;
            m_udp = nullptr;
            emit errorStarting(QStringLiteral("Host %1 not found").arg(m_openCfg.host));
            return false;
        }
        // A local port of 0, as parsePortName() gives without parentheses, lets the system pick
        // one.
        if (!m_udp->bind(m_openCfg.localPort)) {
            const QString error = m_udp->errorString();
            delete m_udp;
            m_udp = nullptr;
            emit errorStarting(error);
            return false;
        }
        connect(m_udp, &QUdpSocket::readyRead, this, &SerialPort::doReadAvailable);
        return true;
    }
    default: {
        m_serial = new QSerialPort(m_openCfg.name, this);
        // Every setter runs before any result is checked, so each failing setting is logged, not
        // only the first.
        const struct
        {
            const char *name;
            bool ok;
        } settings[] = {
            {"baud rate", m_serial->setBaudRate(m_openCfg.baudRate, QSerialPort::AllDirections)},
            {"data bits", m_serial->setDataBits(QSerialPort::DataBits(m_openCfg.dataBits))},
            {"parity", m_serial->setParity(QSerialPort::Parity(m_openCfg.parity))},
            {"stop bits", m_serial->setStopBits(QSerialPort::StopBits(m_openCfg.stopBits))},
            {"flow control", m_serial->setFlowControl(QSerialPort::FlowControl(m_openCfg.flowControl))},
        };
        bool configured = true;
        for (const auto &setting : settings) {
            if (!setting.ok) {
                logWarning(QStringLiteral("Unable to set the %1 of %2: %3.")
                               .arg(QLatin1String(setting.name), highlight(m_openCfg.name), m_serial->errorString()));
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
        m_serial->setReadBufferSize(s_deviceReadBufferSize);
        connect(m_serial, &QSerialPort::readyRead, this, &SerialPort::doReadAvailable);
        // An unplugged adapter shows as read or resource errors in a tight loop.
        connect(m_serial, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
            if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
                return;
            // A read notification that finds the bytes already taken (by the
            // wait for a write) reads nothing and reports a read error too;
            // only a hung-up or failed device is gone.
            if (!m_serial || isHungUp(m_serial->handle()))
                onDeviceFailure(m_serial ? m_serial->errorString() : QString());
            else
                m_serial->clearError();
        });
        return true;
    }
    }
}

void SerialPort::finish()
{
    // Closes the device and reports finished(), whereas a lost device ends through
    // onDeviceFailure() with errorDeviceLost().
    doCloseDevice();
    m_running = false;
    emit finished();
}

void SerialPort::doCloseDevice()
{
    // Each step checks its pointer, so a second call, as from the destructor after finish(), does
    // nothing.
    delete m_deadlineTimer;
    m_deadlineTimer = nullptr;

    if (m_tcp) {
        // Cutting this object's connections first keeps the closing device from calling
        // doReadAvailable() or onDeviceFailure() during teardown.
        m_tcp->disconnect(this);
        if (m_tcp->state() == QAbstractSocket::ConnectedState) {
            m_tcp->disconnectFromHost();
            // disconnectFromHost() lets unsent bytes go out first; the wait bounds that, and
            // abort() drops whatever is still unsent.
            if (m_tcp->state() != QAbstractSocket::UnconnectedState
                && !m_tcp->waitForDisconnected(s_tcpCloseTimeoutMs)) {
                logWarning(QStringLiteral("%1 did not take the last %2 bytes within %3 ms; connection aborted.")
                               .arg(highlight(m_openCfg.name), highlight(m_tcp->bytesToWrite()),
                                    highlight(s_tcpCloseTimeoutMs)));
                m_tcp->abort();
            }
        }
        delete m_tcp;
        m_tcp = nullptr;
    }
    if (m_udp) {
        m_udp->disconnect(this);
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
    if (!m_running || m_deviceLost)
        return;
    // Stop serving now; the device itself is closed from the event loop, outside
    // the device's own signal emission.
    m_deviceLost = true;
    if (m_deadlineTimer)
        m_deadlineTimer->stop();
    QMetaObject::invokeMethod(this, [this, error] {
        // Checked again because finish() may have closed the device before this queued call runs.
        if (!m_running)
            return;
        doCloseDevice();
        m_running = false;
        emit errorDeviceLost(error);
    }, Qt::QueuedConnection);
}

void SerialPort::writeData(const QByteArray &data)
{
    doApplyParams();
    if (!m_running || !hasDevice()) {
        emit errorPortNotOpened();
        return;
    }

    // While a reception runs, the block waits in the queue until the line is free. With maxTxQueue
    // 3 and three blocks waiting, a fourth fails with errorTxQueueFull().
    if (m_gatherer->isReceiving()) {
        if (m_txQueue.size() >= m_applied.maxTxQueue) {
            if (m_applied.printDebug)
                logWarning(QStringLiteral("TX QUEUE FULL"));
            emit errorTxQueueFull();
            return;
        }
        // m_txQueuedAt is the moment the current head became the head. It is set when an empty
        // queue takes a block and after each removal, so every block's Tx time-out counts from its
        // own turn.
        if (m_txQueue.isEmpty())
            m_txQueuedAt = now();
        m_txQueue.append(data);
        m_txQueueSize = m_txQueue.size();
        doTrace([&] { return QStringLiteral("QUEUED  DATA %1").arg(hex(data)); });
        // If the line is free already, the block is sent right away.
        doService();
        return;
    }

    doTrace([&] { return QStringLiteral("TX SEND DATA %1").arg(hex(data)); });
    // true clears both directions of a serial device first, dropping unread input and unsent
    // output.
    if (doWriteNow(data, m_applied.txTimeout, true))
        emit bytesWritten(data.size());
}

void SerialPort::writeReservedData(const QByteArray &data)
{
    // The reservation is given back before writing, so the counts drop whether or not the write
    // succeeds.
    --m_postedWrites;
    m_postedWriteBytes -= data.size();
    writeData(data);
}

// Writes one block; for a serial device waits until it left the buffer.
// Emits errorTxTimeout(), or errorTxQueueFull() for a device that holds too
// much unsent already, and returns false when the block did not go out.
bool SerialPort::doWriteNow(const QByteArray &data, int timeoutMs, bool discardBuffers)
{
    qint64 written = -1;
    if (m_udp) {
        // A datagram leaves whole or not at all.
        written = m_udp->writeDatagram(data, m_udpPeer, m_openCfg.port);
    } else if (m_tcp) {
        if (!doCheckBacklog(m_tcp, data.size()))
            return false;
        // Only queues the bytes in the socket; the code does not wait for them to leave.
        written = m_tcp->write(data);
    } else if (m_serial) {
        if (discardBuffers)
            m_serial->clear(QSerialPort::AllDirections);
        // What a timed-out write left behind stays queued in the device object.
        if (!doCheckBacklog(m_serial, data.size()))
            return false;
        written = m_serial->write(data);
        // The wait can take in bytes and emit readyRead; m_writing makes doReadAvailable() defer
        // those reads until the write is done.
        m_writing = true;
        // A failed write is not waited for. Both a failure and the time-out report
        // errorTxTimeout() here and return.
        const bool done = written >= 0 && m_serial->waitForBytesWritten(timeoutMs);
        m_writing = false;
        if (!done) {
            doTrace([] { return QStringLiteral("TX TIMED OUT"); });
            emit errorTxTimeout();
            return false;
        }
    }
    // Reached with -1 only for UDP or TCP, since a failed serial write has already returned above.
    if (written < 0) {
        logWarning(QStringLiteral("Unable to write to %1: %2.").arg(m_openCfg.name, deviceErrorString()));
        emit errorTxTimeout();
        return false;
    }
    doTrace([&] { return QStringLiteral("TX %1").arg(data.size(), 9); });
    return true;
}

// Unsent bytes stay in this process: a line that stops taking them must not grow it without end.
bool SerialPort::doCheckBacklog(const QIODevice *device, qint64 bytes)
{
    // For example, with 60 bytes still unsent, a 50-byte block passes only if s_maxWriteBacklog is
    // at least 110.
    if (device->bytesToWrite() + bytes <= s_maxWriteBacklog)
        return true;
    if (m_applied.printDebug)
        logWarning(QStringLiteral("TX QUEUE FULL"));
    emit errorTxQueueFull();
    return false;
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
    doApplyParams();
    if (!m_running || !hasDevice()) {
        emit errorPortNotOpened();
        return;
    }
    // Any partial message is dropped; what the device already holds becomes the first bytes, and
    // doArmTimer() schedules the Rx time-out.
    m_gatherer->startReception(now());
    // Bytes that came while nobody listened are the start of this reception.
    doReadAvailable();
    doArmTimer();
}

void SerialPort::confirmDataRead(qint64 bytes, int messages)
{
    const bool paused = doReadingPaused();
    // The counts never go below zero, so an oversized confirmation clears them.
    m_unconfirmed = qMax<qint64>(0, m_unconfirmed - bytes);
    m_unconfirmedMessages = qMax(0, m_unconfirmedMessages - messages);
    // Reading resumes only when this confirmation ends a pause. For example, a limit of 2 messages
    // with 2 unconfirmed is paused, and confirming 1 resumes it.
    if (!paused || doReadingPaused())
        return;
    doReadAvailable();
    // Time rules held back during the pause apply now.
    doService();
}

void SerialPort::update()
{
    // The queued step that doChangeParams() posts: new parameters first, then waiting bytes, then
    // the time rules.
    doApplyParams();
    doReadAvailable();
    doService();
}

bool SerialPort::doReadingPaused() const
{
    // A limit of zero or less turns that check off. With readAheadLimit 4096, reading pauses once
    // 4096 delivered bytes are unconfirmed.
    return (m_applied.readAheadLimit > 0 && m_unconfirmed >= m_applied.readAheadLimit)
           || (m_applied.readAheadMessages > 0 && m_unconfirmedMessages >= m_applied.readAheadMessages);
}

void SerialPort::doReadAvailable()
{
    if (!m_running || m_deviceLost || !hasDevice() || !m_gatherer->wantsData())
        return;
    if (m_writing) {
        // Bytes that come while a write waits are taken right after it.
        QMetaObject::invokeMethod(this, &SerialPort::doReadAvailable, Qt::QueuedConnection);
        return;
    }
    // A socket that is reconnecting still hands on what it had buffered; only an empty,
    // unconnected one is skipped.
    if (m_tcp && m_tcp->state() != QAbstractSocket::ConnectedState && m_tcp->bytesAvailable() == 0)
        return;

    bool fed = false;
    // While the receiver has room: a read may stop short of what the device
    // holds, so that the messages it completes stay within the read-ahead.
    while (!doReadingPaused()) {
        // room caps a read at the bytes that complete at most the messages still allowed. For
        // example, cut-off 100, 3 allowed messages and 40 bytes gathered give 260; -1 reads
        // everything.
        const qint64 room = m_applied.readAheadMessages > 0
                                ? m_gatherer->bytesForMessages(m_applied.readAheadMessages - m_unconfirmedMessages)
                                : -1;
        const QByteArray chunk = doTakeInput(room);
        if (chunk.isEmpty())
            break;
        const qint64 moment = now();
        m_gatherer->feed(chunk, moment);
        // Any received byte closes the line to queued writes until the gatherer reports it free
        // again.
        m_txAllowed = false;
        // A queued block can expire while bytes keep coming, before doService() runs.
        doExpireQueueHead(moment);
        fed = true;
        // feed() emits messages whose receivers may stop the port or end the reception, so the
        // state is checked before the next read.
        if (!m_running || m_deviceLost || !hasDevice() || !m_gatherer->wantsData())
            return;
    }
    // New bytes move the silence deadline, so the timer is rearmed only when something was fed.
    if (fed)
        doArmTimer();
}

// Up to maxBytes (-1: all) of what the device holds; what is left stays in the
// device, or for UDP, whose datagrams come whole, in m_udpInput.
QByteArray SerialPort::doTakeInput(qint64 maxBytes)
{
    if (maxBytes == 0)
        return QByteArray();
    if (m_udp) {
        // Datagrams are collected until the limit is reached or passed, and the excess stays in
        // m_udpInput. With a limit of 100 and datagrams of 60 and 70 bytes, 100 bytes go now and
        // 30 at the next call.
        while (m_udp->hasPendingDatagrams() && (maxBytes < 0 || m_udpInput.size() < maxBytes))
            m_udpInput.append(m_udp->receiveDatagram().data());
        if (maxBytes < 0 || m_udpInput.size() <= maxBytes)
            return std::exchange(m_udpInput, QByteArray());
        const QByteArray chunk = m_udpInput.left(int(maxBytes));
        m_udpInput.remove(0, int(maxBytes));
        return chunk;
    }
    QIODevice *device = m_tcp ? static_cast<QIODevice *>(m_tcp) : m_serial;
    // A limited read leaves the rest in the device buffer.
    return maxBytes < 0 ? device->readAll() : device->read(maxBytes);
}

void SerialPort::onGatheredMessage(const QByteArray &message)
{
    // Each message counts toward the read-ahead until confirmDataRead() takes it off.
    m_unconfirmed += message.size();
    ++m_unconfirmedMessages;
    emit dataRead(message);
}

void SerialPort::doService()
{
    if (!m_running || m_deviceLost || !hasDevice())
        return;
    // A pause is no silence of the line: its bytes wait in the device meanwhile.
    if (!doReadingPaused())
        m_gatherer->tick(now());
    // m_txAllowed is set by lineFree(), by start(), and after a send step when not always
    // listening.
    if (m_txAllowed)
        doTxStep();
    // Runs even when sending is not allowed, so a queued block still expires on a busy line.
    doExpireQueueHead(now());
    doArmTimer();
}

// One timer for every deadline: the end of a message, the Rx time-out, the
// expiry of the oldest queued write, or the next write of a drained queue.
void SerialPort::doArmTimer()
{
    if (!m_deadlineTimer)
        return;
    const qint64 moment = now();
    // Idle Rx time-outs of an always-listening line count only while writes are waiting, because
    // then they can free the line.
    qint64 deadline = doReadingPaused() ? MessageGatherer::s_noDeadline : m_gatherer->nextDeadline(!m_txQueue.isEmpty());
    if (!m_txQueue.isEmpty()) {
        // The +1 makes the timer fire after the Tx time-out, not at it, to match the strict
        // comparison in doExpireQueueHead().
        const qint64 expiry = m_txQueuedAt + m_applied.txTimeout * s_usPerMs + 1;
        deadline = deadline == MessageGatherer::s_noDeadline ? expiry : qMin(deadline, expiry);
        // With the line free and a block waiting, the timer fires at once to send it.
        if (m_txAllowed)
            deadline = moment;
    }
    if (deadline == MessageGatherer::s_noDeadline) {
        m_deadlineTimer->stop();
        return;
    }
    const qint64 waitUs = qMax<qint64>(0, deadline - moment);
    // Rounds up to whole milliseconds, so the timer never fires before the deadline: 1500 µs waits
    // 2 ms. The wait is capped at the int range.
    m_deadlineTimer->start(int(qMin<qint64>((waitUs + s_usPerMs - 1) / s_usPerMs, std::numeric_limits<int>::max())));
}

// Sends the oldest queued write if there is one; afterwards sending waits for
// the next message end when always listening.
void SerialPort::doTxStep()
{
    if (!m_txQueue.isEmpty())
        doSendQueueHead();
    // When always listening, only one block goes out per message end.
    m_txAllowed = !m_gatherer->isAlwaysListening();
}

void SerialPort::doSendQueueHead()
{
    const QByteArray data = m_txQueue.takeFirst();
    m_txQueueSize = m_txQueue.size();
    // The write may wait only for what is left of the head's Tx time-out. For example, txTimeout
    // 100 ms with 30 ms spent leaves 70 ms; less than one millisecond left rounds down to 0 and
    // counts as expired.
    const qint64 remainingMs = (m_txQueuedAt + m_applied.txTimeout * s_usPerMs - now()) / s_usPerMs;
    doTrace([&] { return QStringLiteral("TX SEND DATA %1").arg(hex(data)); });
    if (remainingMs <= 0) {
        doTrace([] { return QStringLiteral("TX EXPIRED"); });
        emit errorTxTimeout();
    } else if (doWriteNow(data, int(remainingMs), false)) {
        emit bytesWritten(data.size());
    }
    if (!m_txQueue.isEmpty())
        m_txQueuedAt = now();
}

void SerialPort::doExpireQueueHead(qint64 moment)
{
    // Drops at most the head per call; the next block's time-out starts at this moment.
    if (m_txQueue.isEmpty() || moment - m_txQueuedAt <= m_applied.txTimeout * s_usPerMs)
        return;
    m_txQueue.removeFirst();
    m_txQueueSize = m_txQueue.size();
    if (!m_txQueue.isEmpty())
        m_txQueuedAt = moment;
    emit errorTxTimeout();
}

void SerialPort::logTrace(const QString &text)
{
    // Traces go out at the debug level, so they appear only while debug messages are printed.
    logDebug(text);
}
