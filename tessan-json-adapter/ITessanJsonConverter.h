#pragma once

#include "RoadObject.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

// The middle of the JSON adapter: collects what the radar client reports (radar
// state, hardware information, frames of road objects) and emits JSON documents
// for the network clients; turns the clients' documents into radar command
// requests. Everything that does not depend on the JSON dialect lives here; the
// dialect subclass shapes each message and reads each command.
class ITessanJsonConverter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ITessanJsonConverter)

public:
    static constexpr int s_stateReportIntervalMs = 5000;

    explicit ITessanJsonConverter(QObject *parent = nullptr);
    ~ITessanJsonConverter() override;

    // Period of the state report; tests shorten it.
    void setStateReportInterval(int ms);

    int radarState() const { return m_radarState; }
    QString hardwareInfo() const { return m_hardwareInfo; }
    int utcOffsetSeconds() const { return m_utcOffsetSeconds; }

signals:
    void sendDataToClient(const QByteArray &data);
    void getHardwareInfo();
    void setImitatorMode(quint8 mode);
    void setFakeTargetsMode(bool enabled);
    void setPositionRequest();
    void setPosition(double height, double xOffset, double yOffset, double azimuth, double altitude, double roll);
    void setRadarSensitivity(int value);
    void setRadarFrequencyIndex(int value);
    void setLimitationsRequest();
    void setPolygonUsage(quint8 mask);
    void setPolygonTreatParam(quint8 id, quint8 param, quint8 value);
    void setPolygonSpeedParam(quint8 id, quint8 param, double value);
    void setPolygonPointParam(quint8 id, quint8 param, double value);
    void reinitPolygons();
    void runFreeCommand(quint8 id0, quint8 id1, quint8 id2, int value);
    void saveToFlash();
    void restartRadar();

public slots:
    void setRadarState(int state);
    void setHardwareInfo(const QString &info);
    void startFilling();
    void setFrameDateTimeUtc(const QDateTime &dateTime);
    void setCycleNumber(quint64 number);
    void addObject(quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                   const QDateTime &lastDetected);
    void finishFilling();
    void handleDataFromClient(const QByteArray &data);
    void handleSetImitatorModeResult(bool result);
    void handleSetFakeTargetsModeResult(bool result);
    void handleSetPositionResult(bool result);
    void handleSetSensitivityResult(bool result);
    void handleSetFrequencyIndexResult(bool result);
    void handleSetLimitationsResult(bool result);
    void handleFreeCommandResult(bool result);
    void handleRestartRadarResult(bool result);

protected slots:
    void doRadarStateInfoCyclicTasks();

protected:
    virtual void doMakeAndSendRadarStateJson() = 0;
    virtual void doMakeAndSendFrameJson() = 0;
    virtual void doMakeAndSendAnySetResultJson(const QString &name, bool result) = 0;
    virtual void doMakeAndSendSetImitatorModeResultJson(bool result) = 0;
    virtual void doMakeAndSendSetFakeTargetsModeResultJson(bool result) = 0;
    virtual void doMakeAndSendSetPositionResultJson(bool result) = 0;
    virtual void doMakeAndSendSetSensitivityResultJson(bool result) = 0;
    virtual void doMakeAndSendSetFrequencyIndexResultJson(bool result) = 0;
    virtual void doMakeAndSendSetLimitationsResultJson(bool result) = 0;
    virtual void doMakeAndSendFreeCommandResultJson(bool result) = 0;
    virtual void doMakeAndSendRestartRadarResultJson(bool result) = 0;
    virtual void doHandleClientJson(const QJsonObject &object) = 0;

    // ISO 8601 with milliseconds at the fixed local offset taken at construction ("Z" at offset zero).
    QString formattedDt(const QDateTime &dateTime) const;
    // Emits `object` as one compact JSON document.
    void doSendJson(const QJsonObject &object);
    void doMakeAndSendErrorJson(const QString &message);
    void doMakeAndSendWrongJsonStructureJson();
    void doDeleteObjects();

    int m_radarState = 0;
    QDateTime m_radarStateTime;
    QString m_hardwareInfo;
    bool m_hardwareInfoRequired = false;
    QDateTime m_frameDateTimeUtc;
    quint64 m_cycleNumber = 0;
    QVector<RoadObject> m_objects;
    int m_utcOffsetSeconds = 0;
    QTimer m_radarStateInfoTimer;
};
