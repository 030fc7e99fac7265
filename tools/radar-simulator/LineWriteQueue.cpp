/*
 * Queues packet pieces and writes them from the event loop, pausing on a single-shot timer
 * wherever a piece asks for a gap. The last piece of each packet lowers the pending count and
 * emits packetWritten.
 */
#include "LineWriteQueue.h"
#include "log.h"

#include "IRadarLine.h"

#include <QTimer>

LineWriteQueue::LineWriteQueue(IRadarLine *line, QObject *parent)
    : QObject(parent)
    , m_line(line)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &LineWriteQueue::doWriteDue);
}

void LineWriteQueue::enqueue(const QVector<Piece> &pieces, const QString &kind)
{
    if (pieces.isEmpty())
        return;
    for (const Piece &piece : pieces)
        m_queue.enqueue(Entry{piece.bytes, piece.gapMs, kind, false});
    m_queue.last().lastOfPacket = true;
    ++m_pendingPackets;
    // While the timer runs a gap is pending, so new pieces only join the queue behind it and order
    // is kept.
    if (!m_timer->isActive())
        doWriteDue();
}

void LineWriteQueue::doWriteDue()
{
    while (!m_queue.isEmpty()) {
        Entry &next = m_queue.head();
        if (next.gapMs > 0) {
            m_timer->start(next.gapMs);
            // Cleared so that after the timeout this same piece is written instead of starting its
            // wait again.
            next.gapMs = 0;
            return;
        }
        doWrite(m_queue.dequeue());
    }
}

void LineWriteQueue::doWrite(const Entry &entry)
{
    if (m_line->write(entry.bytes)) {
        if (m_writeFailing) {
            m_writeFailing = false;
            logInfo(QStringLiteral("Writing to the line works again."));
        }
    } else if (!m_writeFailing) {
        // Reported once per run of failures, not for every packet.
        m_writeFailing = true;
        logError(QStringLiteral("Unable to send a %1 packet: %2").arg(entry.kind, m_line->lastComment()));
    }
    if (entry.lastOfPacket) {
        --m_pendingPackets;
        emit packetWritten(entry.kind);
    }
}
