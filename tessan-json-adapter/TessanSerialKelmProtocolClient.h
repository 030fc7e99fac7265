/*
 * Declares the Kelm variant of the serial connection client. It only overrides the CAN identifier
 * getters, and everything else comes from ITessanSerialConnectionClient.
 */
#pragma once

#include "ITessanSerialConnectionClient.h"

// The radar client for radars that speak the Kelm protocol version.
class TessanSerialKelmProtocolClient : public ITessanSerialConnectionClient
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanSerialKelmProtocolClient)

public:
    explicit TessanSerialKelmProtocolClient(QObject *parent = nullptr);
    ~TessanSerialKelmProtocolClient() override;

    // Each getter returns a constant that stays the same for the lifetime of the object.
    quint16 synchronizationCanId() const override;
    quint16 sensorControlCanId() const override;
    quint16 objectControlCanId() const override;
    quint16 roadObjectCanIdMin() const override;
    quint16 roadObjectCanIdMax() const override;
    quint16 udtResponseCanId() const override;
    quint16 radarSetupCanId() const override;
    quint16 commandCanId() const override;
    const QList<quint16> &ackMessageCanIds() const override;
};
