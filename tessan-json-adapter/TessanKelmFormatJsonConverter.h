#pragma once

#include "ITessanJsonConverter.h"

// The Kelm JSON dialect: "STATE" and "OBJECTS" messages, the results of client
// commands, and the command documents "SET_MODE" ... "RESTART_RADAR".
class TessanKelmFormatJsonConverter : public ITessanJsonConverter
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanKelmFormatJsonConverter)

public:
    explicit TessanKelmFormatJsonConverter(QObject *parent = nullptr);
    ~TessanKelmFormatJsonConverter() override;

    // Class letter of an object by its length in metres.
    static QString objectClass(double length);
    // Direction of the velocity vector in degrees, in (-180, 180].
    static double heading(double xSpeed, double ySpeed);

protected:
    void doMakeAndSendRadarStateJson() override;
    void doMakeAndSendFrameJson() override;
    void doMakeAndSendAnySetResultJson(const QString &name, bool result) override;
    void doMakeAndSendSetImitatorModeResultJson(bool result) override;
    void doMakeAndSendSetFakeTargetsModeResultJson(bool result) override;
    void doMakeAndSendSetPositionResultJson(bool result) override;
    void doMakeAndSendSetSensitivityResultJson(bool result) override;
    void doMakeAndSendSetFrequencyIndexResultJson(bool result) override;
    void doMakeAndSendSetLimitationsResultJson(bool result) override;
    void doMakeAndSendFreeCommandResultJson(bool result) override;
    void doMakeAndSendRestartRadarResultJson(bool result) override;
    void doHandleClientJson(const QJsonObject &object) override;

private:
    void doHandleSetLimitations(const QJsonObject &params);
    void doHandleFreeSetCommand(const QJsonObject &params);
};
