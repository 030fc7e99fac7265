#pragma once

#include "ITessanDataConverter.h"

#include <functional>

// Framing of the radar's serial packet protocol. Packets from the radar are
// start sequence, content, XOR byte, stop sequence; they are cut out of an
// arbitrary byte stream and checked. Client commands are wrapped into command
// packets, and only one client command may await its response at a time.
// The protocol versions differ only in their byte sequences, which the
// variants supply.
class ITessanSerialConnectionConverter : public ITessanDataConverter
{
    Q_OBJECT
    Q_DISABLE_COPY(ITessanSerialConnectionConverter)

public:
    // Milliseconds of a monotonic clock; replaceable so tests can step time.
    using MonotonicClock = std::function<qint64()>;

    // Leftover bytes without a complete packet beyond this are discarded.
    static constexpr int s_maxBufferedBytes = 1024;
    // A forwarded command blocks other clients' commands for this long.
    static constexpr qint64 s_responseWindowMs = 2500;

    explicit ITessanSerialConnectionConverter(QObject *parent = nullptr);
    ~ITessanSerialConnectionConverter() override;

    static char xorByte(const QByteArray &data);

    void setClock(MonotonicClock clock);

    virtual const QByteArray &startSeqCommand() const = 0;
    virtual const QByteArray &startSeqResponse() const = 0;
    virtual const QByteArray &startSeqRadarData() const = 0;
    virtual const QByteArray &stopSeqCommand() const = 0;
    virtual const QByteArray &stopSeqResponse() const = 0;
    virtual const QByteArray &stopSeqRadarData() const = 0;
    virtual const QByteArray &idSeqAckMessage() const = 0;

public slots:
    void handleDataFromClient(const QByteArray &message, void *clientId) override;
    void handleDataFromDevice(const QByteArray &dateTimeStamp, const QByteArray &message) override;

private:
    void doRejectPacketFromClient(void *clientId);
    void doHandlePacketFromClient(const QByteArray &message);
    void doHandlePacketFromDevice(const QByteArray &dateTimeStamp, const QByteArray &packet, void *clientId);

    QByteArray m_receiveBuffer;
    bool m_responsePending = false;
    void *m_requestingClient = nullptr;
    qint64 m_requestTime = 0;
    MonotonicClock m_clock;
};
