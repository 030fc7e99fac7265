/*
 * Declares the Velk converter. Every byte-sequence accessor of the converter interface is
 * overridden with one that returns a reference to a class-wide constant, so an instance carries no
 * state of its own.
 */
#pragma once

#include "ITessanSerialConnectionConverter.h"

// The Velk version of the radar's serial packet protocol.
class TessanSerialVelkProtocolConverter : public ITessanSerialConnectionConverter
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanSerialVelkProtocolConverter)

public:
    // The constructor only hands the parent to the base class.
    explicit TessanSerialVelkProtocolConverter(QObject *parent = nullptr);
    ~TessanSerialVelkProtocolConverter() override;

    const QByteArray &startSeqCommand() const override;
    const QByteArray &startSeqResponse() const override;
    const QByteArray &startSeqRadarData() const override;
    const QByteArray &stopSeqCommand() const override;
    const QByteArray &stopSeqResponse() const override;
    const QByteArray &stopSeqRadarData() const override;
    const QByteArray &idSeqAckMessage() const override;

private:
    // These are shared by all instances and defined with their bytes in the matching source file.
    static const QByteArray s_startSeqCommand;
    static const QByteArray s_startSeqResponse;
    static const QByteArray s_startSeqRadarData;
    static const QByteArray s_stopSeqCommand;
    static const QByteArray s_stopSeqResponse;
    static const QByteArray s_stopSeqRadarData;
    static const QByteArray s_idSeqAckMessage;
};
