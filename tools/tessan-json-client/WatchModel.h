#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <limits>

// What tessan-json-adapter has told so far: the radar state, the sensor id, the road
// objects of the last frame and the frame rate. Fed one datagram at a time with its
// arrival time, so it can be tested without a socket or a clock.
class WatchModel
{
public:
    enum Kind {
        State,      // "STATE"
        Objects,    // "OBJECTS"
        Result,     // a command's result
        Error,      // {"error":...}
        Unknown,    // a JSON object of another kind
        Unreadable, // not a JSON object, or a STATE or OBJECTS document without its data
    };

    struct Row
    {
        static constexpr double none = std::numeric_limits<double>::quiet_NaN();
        int id = -1; // -1 when missing
        QString objectClass;
        double length = none;
        double x = none;
        double y = none;
        double speedKmh = none;
        double heading = none;
    };

    // The last document that was not a state or a frame, for a line of its own.
    struct Note
    {
        Kind kind = Unknown;
        qint64 arrivalMs = 0;
        QString name;        // Result, Unknown: the document's "name" (may be empty)
        bool result = false; // Result
        QString text;        // Error: the error text; Unreadable: why
        QByteArray datagram;
    };

    // Takes one datagram that arrived at `arrivalMs` (any monotonic clock) and says what it was.
    Kind feed(const QByteArray &datagram, qint64 arrivalMs);

    bool hasState() const { return m_hasState; }
    int stateCode() const { return m_stateCode; }
    QString stateTime() const { return m_stateTime; }
    QString sensorId() const { return m_sensorId; }

    bool hasFrame() const { return m_frameCount > 0; }
    quint64 frameCount() const { return m_frameCount; }
    qint64 cycleId() const { return m_cycleId; }
    QString frameTime() const { return m_frameTime; }
    qint64 lastFrameMs() const { return m_frames.isEmpty() ? 0 : m_frames.constLast().arrivalMs; }
    const QVector<Row> &objects() const { return m_objects; }
    // Frames per second over the last two seconds, from the frames' own time stamps where
    // they run forward (arrival bunches datagrams), else from arrival; 0 once frames stop.
    double framesPerSecond(qint64 nowMs) const;

    bool hasNote() const { return m_hasNote; }
    const Note &lastNote() const { return m_note; }

    quint64 documentCount() const { return m_documentCount; }
    quint64 unreadableCount() const { return m_unreadableCount; }
    qint64 lastArrivalMs() const { return m_lastArrivalMs; }

private:
    struct FrameMark
    {
        qint64 stampMs; // frame time, or invalidStamp
        qint64 arrivalMs;
    };
    static constexpr qint64 invalidStamp = std::numeric_limits<qint64>::min();

    Kind doNote(Kind kind, const QString &name, const QString &text, const QByteArray &datagram, qint64 arrivalMs);

    bool m_hasState = false;
    int m_stateCode = 0;
    QString m_stateTime;
    QString m_sensorId;

    quint64 m_frameCount = 0;
    qint64 m_cycleId = 0;
    QString m_frameTime;
    QVector<Row> m_objects;
    QVector<FrameMark> m_frames;

    bool m_hasNote = false;
    Note m_note;

    quint64 m_documentCount = 0;
    quint64 m_unreadableCount = 0;
    qint64 m_lastArrivalMs = 0;
};
