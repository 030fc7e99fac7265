/*
 * Plays recordings on a single-shot precise timer: start resets the position and clock,
 * doScheduleNext skips exhausted files, wraps to a new round or finishes, computes the next due
 * time and arms the timer, and onTimer emits packetDue once that time has come and schedules the
 * next. Due times accumulate in m_dueMs against one clock, so timer latency does not add up.
 */
#include "RecordReplay.h"
#include "log.h"

#include <QTimer>

// A negative speed is clamped to 0, meaning as fast as the line takes them; the period is at least
// 1 ms.
RecordReplay::RecordReplay(const QVector<Recording> &recordings, double speed, bool loop, int periodMs,
                           QObject *parent)
    : QObject(parent)
    , m_recordings(recordings)
    , m_speed(qMax(0.0, speed))
    , m_loop(loop)
    , m_periodMs(qMax(1, periodMs))
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &RecordReplay::onTimer);
}

int RecordReplay::packetCount() const
{
    int count = 0;
    for (const Recording &recording : m_recordings)
        count += recording.packets.size();
    return count;
}

void RecordReplay::start()
{
    m_file = 0;
    m_index = 0;
    m_round = 1;
    m_played = 0;
    m_dueMs = 0.0;
    m_clock.start();
    doScheduleNext();
}

void RecordReplay::doScheduleNext()
{
    // Skips the finished file and any file without packets.
    while (m_file < m_recordings.size() && m_index >= m_recordings.at(m_file).packets.size()) {
        ++m_file;
        m_index = 0;
    }
    if (m_file >= m_recordings.size()) {
        // A round without packets would start the next one at once, for ever.
        if (!m_loop || packetCount() == 0) {
            emit finished(m_played);
            return;
        }
        m_file = 0;
        m_index = 0;
        ++m_round;
        emit roundStarted(m_round);
        // Recurses only once: with packetCount above zero the loop above reaches a file with
        // packets.
        doScheduleNext();
        return;
    }
    // At speed 0 no pacing; readiness is checked in onTimer.
    if (m_speed <= 0.0) {
        m_timer->start(0);
        return;
    }

    const QVector<RecordFileReader::Packet> &packets = m_recordings.at(m_file).packets;
    qint64 gapMs = 0;
    if (m_index > 0)
        gapMs = qMax<qint64>(0, packets.at(m_index - 1).time.msecsTo(packets.at(m_index).time));
    else if (m_played > 0)
        gapMs = m_periodMs; // next file or round; also keeps a one-packet loop from spinning

    // E.g. a 200 ms stamp gap at speed 2 adds 100 ms to the due time.
    m_dueMs += gapMs / m_speed;
    const qint64 now = m_clock.elapsed();
    // E.g. due at 500 ms while the clock reads 2000 ms: the due time becomes 2000, so the backlog
    // is not sent in a burst.
    if (m_dueMs < double(now - s_maxLagMs))
        m_dueMs = double(now);
    const qint64 waitMs = qMax<qint64>(0, qint64(m_dueMs + 0.5) - now);
    if (m_index > 0 && waitMs >= s_announcedGapMs) {
        logInfo(QStringLiteral("Record file %1 has no packets for %2 s after line %3: waiting %4 s.")
                    .arg(highlight(m_recordings.at(m_file).path), highlight(gapMs / 1000),
                         highlight(packets.at(m_index - 1).lineNumber), highlight(waitMs / 1000)));
    }
    // A QTimer interval is an int; a longer wait is taken in steps.
    m_timer->start(int(qMin<qint64>(waitMs, s_maxTimerMs)));
}

void RecordReplay::onTimer()
{
    if (m_file >= m_recordings.size())
        return;
    const QByteArray content = m_recordings.at(m_file).packets.at(m_index).content;
    // When the line is not ready, polls again every s_readyPollMs without advancing.
    if (m_speed <= 0.0) {
        if (m_readyCheck && !m_readyCheck(content.size())) {
            m_timer->start(s_readyPollMs);
            return;
        }
    } else if (qint64(m_dueMs + 0.5) > m_clock.elapsed()) {
        m_timer->start(int(qMin<qint64>(qint64(m_dueMs + 0.5) - m_clock.elapsed(), s_maxTimerMs)));
        return;
    }
    // The position advances only when a packet actually goes out.
    ++m_index;
    ++m_played;
    emit packetDue(content);
    doScheduleNext();
}
