#include "MessageGatherer.h"
#include "log.h"

namespace {

constexpr qint64 s_usPerMs = 1000;

} // namespace

MessageGatherer::MessageGatherer(QObject *parent)
    : QObject(parent)
{
}

void MessageGatherer::setAlwaysListening(bool enabled, qint64 now)
{
    // The server passes every parameter on each change: setting it on again
    // must keep the message being gathered.
    if (enabled && !m_alwaysListening)
        startReception(now);
    m_alwaysListening = enabled;
}

qint64 MessageGatherer::maxGatherTime() const
{
    return qMax<qint64>(s_maxGatherTimeMs, qint64(s_maxGatherSilences) * m_silenceTimeMs) * s_usPerMs;
}

qint64 MessageGatherer::bytesForMessages(int messages) const
{
    if (messages <= 0)
        return 0;
    // Above the longest message, one feed ends at most one message.
    if (m_cutOffLength <= 0 || m_cutOffLength > s_maxMessageLength)
        return -1;
    return qMax<qint64>(0, qint64(messages) * m_cutOffLength - m_buffer.size());
}

void MessageGatherer::reset(qint64 now)
{
    startReception(now);
    m_receiving = m_alwaysListening;
}

void MessageGatherer::startReception(qint64 now)
{
    m_buffer.clear();
    m_lastActivity = now;
    m_rxStart = true;
    m_handedOnEarly = false;
    m_receiving = true;
}

void MessageGatherer::feed(const QByteArray &bytes, qint64 now)
{
    if (bytes.isEmpty())
        return;
    if (m_buffer.isEmpty())
        m_gatherStart = now;
    m_buffer.append(bytes);
    if (m_trace)
        doTrace(QStringLiteral("RX %1 %2").arg(bytes.size(), 9).arg(QString::fromLatin1(m_buffer.toHex())));

    if (m_rxStart && m_leadingZeroDeleting && m_buffer.startsWith('\0')) {
        int zeros = 0;
        while (zeros < m_buffer.size() && m_buffer.at(zeros) == '\0')
            ++zeros;
        m_buffer.remove(0, zeros);
    }
    if (m_cutOffLength > 0 && m_buffer.size() >= m_cutOffLength) {
        int offset = 0;
        while (m_buffer.size() - offset >= m_cutOffLength) {
            const QByteArray block = m_buffer.mid(offset, m_cutOffLength);
            offset += m_cutOffLength;
            emit messageReady(block);
        }
        m_buffer.remove(0, offset);
        m_gatherStart = now;
    }
    // A line that never falls quiet must not grow the buffer without end.
    if (m_buffer.size() >= s_maxMessageLength)
        doHandOn("RX   MAX LENGTH");
    m_rxStart = false;
    m_lastActivity = now;
}

void MessageGatherer::tick(qint64 now)
{
    // A message whose first part was handed on early still ends by its silence,
    // not by an Rx time-out.
    if (!m_buffer.isEmpty() || m_handedOnEarly) {
        if (now - m_lastActivity >= m_silenceTimeMs * s_usPerMs) {
            const QByteArray message = m_buffer;
            m_buffer.clear();
            if (m_alwaysListening)
                m_lastActivity = now;
            else
                m_receiving = false;
            m_rxStart = true;
            m_handedOnEarly = false;
            doTrace(QStringLiteral("RX   SILENCE"));
            if (!message.isEmpty())
                emit messageReady(message);
            emit lineFree();
        } else if (!m_buffer.isEmpty() && now - m_gatherStart >= maxGatherTime()) {
            // The reception goes on: only the bytes so far are handed on.
            doHandOn("RX   MAX TIME");
        }
        return;
    }
    if (!m_receiving || now - m_lastActivity <= m_rxTimeoutMs * s_usPerMs)
        return;
    doTrace(QStringLiteral("RX TIMED OUT"));
    m_rxStart = true;
    if (m_alwaysListening) {
        m_lastActivity = now;
    } else {
        m_receiving = false;
        emit rxTimedOut();
    }
    emit lineFree();
}

qint64 MessageGatherer::nextDeadline(bool withIdleTimeouts) const
{
    if (!m_buffer.isEmpty())
        return qMin(m_lastActivity + m_silenceTimeMs * s_usPerMs, m_gatherStart + maxGatherTime());
    if (m_handedOnEarly)
        return m_lastActivity + m_silenceTimeMs * s_usPerMs;
    if (m_receiving && (withIdleTimeouts || !m_alwaysListening))
        return m_lastActivity + m_rxTimeoutMs * s_usPerMs + 1; // "more than the time-out"
    return s_noDeadline;
}

void MessageGatherer::doHandOn(const char *trace)
{
    const QByteArray message = m_buffer;
    m_buffer.clear();
    m_handedOnEarly = true;
    doTrace(QLatin1String(trace));
    emit messageReady(message);
}

void MessageGatherer::doTrace(const QString &text) const
{
    if (m_trace)
        logDebug(text);
}
