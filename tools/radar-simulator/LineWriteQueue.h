#pragma once

#include <QByteArray>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QVector>

class IRadarLine;
class QTimer;

// Writes packets to the line in the order they are handed in. A packet may be
// given in pieces with short gaps between them (so the receiver must join
// them); what comes after it waits until its last piece is out, so packets
// never interleave.
class LineWriteQueue : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LineWriteQueue)

public:
    struct Piece
    {
        QByteArray bytes;
        int gapMs = 0; // wait before this piece is written
    };

    LineWriteQueue(IRadarLine *line, QObject *parent = nullptr);

    // `kind` names the packet in log lines ("data", "response").
    void enqueue(const QVector<Piece> &pieces, const QString &kind);

    bool isIdle() const { return m_queue.isEmpty(); }
    int pendingPackets() const { return m_pendingPackets; }

signals:
    // The last piece of a packet was handed to the line (benchmarks time the chain from here).
    void packetWritten(const QString &kind);

private:
    struct Entry
    {
        QByteArray bytes;
        int gapMs = 0;
        QString kind;
        bool lastOfPacket = false;
    };

    void doWriteDue();
    void doWrite(const Entry &entry);

    IRadarLine *m_line;
    QTimer *m_timer;
    QQueue<Entry> m_queue;
    int m_pendingPackets = 0;
    bool m_writeFailing = false;
};
