#pragma once

#include "RecordFileReader.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>

class QTimer;

// Plays the data packets of record files again at the pace of their time
// stamps, divided by a speed factor; at speed 0 as fast as the line takes
// them. Files follow each other in the given order, one period apart (the
// time between files is no part of any recording); a stamp earlier than its
// predecessor counts as no gap.
class RecordReplay : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(RecordReplay)

public:
    struct Recording
    {
        QString path;
        QVector<RecordFileReader::Packet> packets;
    };
    // At speed 0: true when a packet of this many content bytes may be written now.
    using ReadyCheck = std::function<bool(int contentBytes)>;

    // While the due time of a packet lies further back than this, the replay is
    // late (a stopped process, a slow line) and takes up the pace from now.
    static constexpr qint64 s_maxLagMs = 1000;
    static constexpr int s_readyPollMs = 2;
    // Gaps longer than this are announced, so a quiet line does not look like a hang.
    static constexpr qint64 s_announcedGapMs = 10000;
    static constexpr qint64 s_maxTimerMs = 24 * 3600 * 1000;

    RecordReplay(const QVector<Recording> &recordings, double speed, bool loop, int periodMs,
                 QObject *parent = nullptr);

    void setReadyCheck(ReadyCheck check) { m_readyCheck = std::move(check); }
    void start();

    int packetCount() const;

signals:
    void packetDue(const QByteArray &content);
    void roundStarted(int round);
    void finished(int packetsPlayed);

private:
    void onTimer();
    void doScheduleNext();

    QVector<Recording> m_recordings;
    double m_speed;
    bool m_loop;
    int m_periodMs;
    ReadyCheck m_readyCheck;
    QTimer *m_timer;
    QElapsedTimer m_clock;
    double m_dueMs = 0.0;
    int m_file = 0;
    int m_index = 0;
    int m_round = 1;
    int m_played = 0;
};
