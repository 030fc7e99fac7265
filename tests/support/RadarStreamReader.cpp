/*
 * Reads the radar line from a non-blocking device descriptor or a borrowed TCP socket, appending
 * each chunk to a full log and to a working buffer that doCut() splits into packets. The wait
 * methods loop through reading with a short pause, running the event loop and testing a count
 * until the deadline. A set socket takes precedence over the descriptor for reading and writing.
 */
#include "RadarStreamReader.h"
#include "RadarPacketBuilder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

RadarStreamReader::RadarStreamReader(int version)
    : m_version(version)
{
    m_clock.start();
}

RadarStreamReader::~RadarStreamReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RadarStreamReader::openDevice(const QString &path)
{
    // O_NONBLOCK lets doRead() drain the descriptor until read() has nothing left instead of
    // blocking; O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return m_fd >= 0;
}

void RadarStreamReader::useSocket(QTcpSocket *socket)
{
    m_socket = socket;
}

bool RadarStreamReader::write(const QByteArray &bytes)
{
    if (m_socket) {
        // A short write counts as failure; the socket path then waits up to five seconds for the
        // bytes to leave.
        const bool written = m_socket->write(bytes) == bytes.size();
        return written && m_socket->waitForBytesWritten(5000);
    }
    return m_fd >= 0 && ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

void RadarStreamReader::collect()
{
    doRead(0);
}

bool RadarStreamReader::waitForDataPackets(int count, int timeoutMs)
{
    return doWait(timeoutMs, [this, count] { return dataPackets.size() >= count; });
}

bool RadarStreamReader::waitForResponses(int count, int timeoutMs)
{
    return doWait(timeoutMs, [this, count] { return responses.size() >= count; });
}

bool RadarStreamReader::waitForBytes(int count, int timeoutMs)
{
    return doWait(timeoutMs, [this, count] { return bytes.size() >= count; });
}

QByteArray RadarStreamReader::body(const QByteArray &content)
{
    return content + RadarPacketBuilder::xorOf(content);
}

bool RadarStreamReader::xorMatches(const QByteArray &body)
{
    return !body.isEmpty() && RadarPacketBuilder::xorOf(body.left(body.size() - 1)) == body.back();
}

bool RadarStreamReader::doWait(int timeoutMs, const std::function<bool()> &done)
{
    // done() is tested before the deadline, so a condition already met returns true even with a
    // zero timeout.
    QDeadlineTimer deadline(timeoutMs);
    doRead(0);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        doRead(5);
        // Lets a server living in this thread run between reads, or nothing would arrive.
        QCoreApplication::processEvents();
    }
    return true;
}

void RadarStreamReader::doRead(int waitMs)
{
    QByteArray chunk;
    if (m_socket) {
        if (m_socket->bytesAvailable() == 0 && waitMs > 0)
            m_socket->waitForReadyRead(waitMs);
        chunk = m_socket->readAll();
    } else if (m_fd >= 0) {
        pollfd descriptor{m_fd, POLLIN, 0};
        if (waitMs > 0)
            ::poll(&descriptor, 1, waitMs);
        char buffer[4096];
        ssize_t count = 0;
        // Reads until read() returns 0 or fails with no data left, so one call takes everything
        // queued.
        while ((count = ::read(m_fd, buffer, sizeof buffer)) > 0)
            chunk.append(buffer, int(count));
    }
    feed(chunk);
}

void RadarStreamReader::feed(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    bytes.append(chunk);
    m_buffer.append(chunk);
    doCut();
}

void RadarStreamReader::doCut()
{
    const QByteArray dataStart = RadarPacketBuilder::startData(m_version);
    const QByteArray responseStart = RadarPacketBuilder::startResponse(m_version);
    for (;;) {
        // Whichever start marker comes first decides the packet kind; a stop sequence occurring
        // inside the content ends the body there.
        const int data = m_buffer.indexOf(dataStart);
        const int response = m_buffer.indexOf(responseStart);
        const bool isData = data >= 0 && (response < 0 || data < response);
        const int start = isData ? data : response;
        if (start < 0)
            return;
        const QByteArray stop = isData ? RadarPacketBuilder::stopData(m_version)
                                       : RadarPacketBuilder::stopResponse(m_version);
        // An incomplete packet stays in the buffer until a later chunk brings its stop sequence;
        // both start markers are four bytes, so dataStart.size() serves for either kind.
        const int end = m_buffer.indexOf(stop, start + dataStart.size());
        if (end < 0)
            return;
        const QByteArray body = m_buffer.mid(start + dataStart.size(), end - start - dataStart.size());
        if (isData)
            dataPackets.append(DataPacket{body, m_clock.elapsed()});
        else
            responses.append(body);
        // Bytes before the start marker count as discarded: 2 stray bytes, a marker, 3 content
        // bytes and a stop give a 3-byte body and add 2.
        discardedBytes += start;
        m_buffer.remove(0, end + stop.size());
    }
}
