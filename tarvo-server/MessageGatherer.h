#pragma once

#include <QByteArray>
#include <QObject>

// The reception rules of a line, apart from any device: bytes and moments go
// in, messages come out. A reception gathers bytes until the line has been
// quiet for the silence time; complete blocks of the cut-off length, 64 KiB, and
// whatever has gathered for the longest gather time are handed on at once;
// leading zero bytes of a reception may be dropped; a reception without a byte
// for longer than the Rx time-out ends with an error unless always listening.
// Moments are microseconds of a monotonic clock chosen by the caller, so the
// rules can be driven by real timers or stepped by a test.
class MessageGatherer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MessageGatherer)

public:
    // Longest message gathered before it is handed on without waiting for silence.
    static constexpr int s_maxMessageLength = 64 * 1024;
    // A line that never falls quiet still hands its bytes on after this long:
    // less than the radar's 66 ms packet period, so every packet leaves within
    // one period. Long silence times stretch it, so a message is never cut
    // before its silence could have been seen.
    static constexpr int s_maxGatherTimeMs = 50;
    static constexpr int s_maxGatherSilences = 4;
    static constexpr qint64 s_noDeadline = -1;

    explicit MessageGatherer(QObject *parent = nullptr);

    // Switching on starts an endless reception unless one runs already;
    // switching off lets the running reception end normally.
    void setAlwaysListening(bool enabled, qint64 now);
    void setLeadingZeroDeleting(bool enabled) { m_leadingZeroDeleting = enabled; }
    void setSilenceTime(int ms) { m_silenceTimeMs = ms; }
    void setRxTimeout(int ms) { m_rxTimeoutMs = ms; }
    void setCutOffLength(int bytes) { m_cutOffLength = bytes; }
    void setTraceEnabled(bool enabled) { m_trace = enabled; }

    bool isAlwaysListening() const { return m_alwaysListening; }
    bool isReceiving() const { return m_receiving; }
    bool isGathering() const { return !m_buffer.isEmpty(); }
    // Bytes are taken from the line only while this holds; otherwise they wait
    // in the device for the next reception.
    bool wantsData() const { return m_receiving || !m_buffer.isEmpty(); }
    qint64 maxGatherTime() const;
    // Most bytes feed() may take without ending more than `messages` messages
    // by length; -1 when any amount ends at most one (no cut-off length).
    qint64 bytesForMessages(int messages) const;

    // The line was opened: a reception runs from now on only when always listening.
    void reset(qint64 now);
    // A new reception: whatever was gathered is dropped.
    void startReception(qint64 now);
    void feed(const QByteArray &bytes, qint64 now);
    // Applies the rules that depend on time alone.
    void tick(qint64 now);
    // The next moment at which tick() has something to do, or s_noDeadline.
    // The Rx time-outs of an idle always-listening line change nothing but the
    // moment a queued write may go, so they count only when asked for.
    qint64 nextDeadline(bool withIdleTimeouts) const;

signals:
    void messageReady(const QByteArray &message);
    // A message ended by silence, or no byte came within the Rx time-out: the
    // line is free for a queued write.
    void lineFree();
    void rxTimedOut();

private:
    void doHandOn(const char *trace);
    void doTrace(const QString &text) const;

    QByteArray m_buffer;
    bool m_receiving = false;
    bool m_rxStart = true;
    bool m_handedOnEarly = false; // part of the current message left before its silence
    qint64 m_lastActivity = 0; // last byte, or start of the wait
    qint64 m_gatherStart = 0;  // first byte of the message being gathered

    bool m_alwaysListening = false;
    bool m_leadingZeroDeleting = false;
    int m_silenceTimeMs = 10;
    int m_rxTimeoutMs = 80;
    int m_cutOffLength = 0;
    bool m_trace = false;
};
