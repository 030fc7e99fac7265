/*
 * Turns the radar client's reports into JSON documents for network clients and turns their
 * documents into command requests. A frame is built by startFilling, which clears the object list,
 * then setFrameDateTimeUtc, setCycleNumber and addObject calls, and finishFilling, which hands the
 * collected frame to the subclass to send. A timer started in the constructor sends a radar state
 * report every period, and setRadarState sends one at once. Incoming client data is parsed here:
 * documents that are not a non-empty JSON object get an error reply, and the rest go to the
 * subclass's doHandleClientJson.
 */
#include "ITessanJsonConverter.h"
#include "ITessanClient.h"
#include "JsonText.h"

#include <QJsonDocument>

ITessanJsonConverter::ITessanJsonConverter(QObject *parent)
    : QObject(parent)
    , m_radarStateTime(QDateTime::currentDateTime())
    , m_utcOffsetSeconds(m_radarStateTime.offsetFromUtc())
{
    m_radarStateInfoTimer.setInterval(s_stateReportIntervalMs);
    connect(&m_radarStateInfoTimer, &QTimer::timeout, this, &ITessanJsonConverter::doRadarStateInfoCyclicTasks);
    // The timer runs from construction on, so state reports go out even before any radar state is
    // set.
    m_radarStateInfoTimer.start();
}

ITessanJsonConverter::~ITessanJsonConverter()
{
    m_radarStateInfoTimer.stop();
    doDeleteObjects();
}

void ITessanJsonConverter::setStateReportInterval(int ms)
{
    m_radarStateInfoTimer.setInterval(ms);
}

void ITessanJsonConverter::setRadarState(int state)
{
    m_radarState = state;
    m_radarStateTime = QDateTime::currentDateTime();
    // Any state other than Working makes the converter ask for the hardware again once the radar
    // works, since the radar may have changed while away.
    if (state != ITessanClient::Working)
        m_hardwareInfoRequired = true;
    // The report goes out at once instead of waiting up to a full timer period.
    doRadarStateInfoCyclicTasks();
}

void ITessanJsonConverter::setHardwareInfo(const QString &info)
{
    m_hardwareInfo = info;
    // Clearing the flag stops the repeated hardware requests that doRadarStateInfoCyclicTasks
    // makes.
    m_hardwareInfoRequired = false;
}

void ITessanJsonConverter::startFilling()
{
    doDeleteObjects();
}

void ITessanJsonConverter::setFrameDateTimeUtc(const QDateTime &dateTime)
{
    m_frameDateTimeUtc = dateTime;
}

void ITessanJsonConverter::setCycleNumber(quint64 number)
{
    // Kept to 63 bits so that it fits a signed 64-bit JSON integer.
    m_cycleNumber = number & Q_UINT64_C(0x7FFFFFFFFFFFFFFF);
}

void ITessanJsonConverter::addObject(quint8 id, double xSpeed, double ySpeed, double xRange, double yRange,
                                     double length, const QDateTime &lastDetected)
{
    RoadObject object;
    object.id = id;
    object.xSpeed = xSpeed;
    object.ySpeed = ySpeed;
    object.xRange = xRange;
    object.yRange = yRange;
    object.length = length;
    object.lastDetected = lastDetected;
    // Objects are appended as they come, so a repeated id within one frame appears twice in the
    // frame JSON.
    m_objects.append(object);
}

void ITessanJsonConverter::finishFilling()
{
    doMakeAndSendFrameJson();
}

void ITessanJsonConverter::handleDataFromClient(const QByteArray &data)
{
    const QJsonDocument document = JsonText::parse(data);
    // An empty object "{}", an array, and text that does not parse all get the same error reply.
    if (document.isNull() || document.isEmpty() || !document.isObject()) {
        doMakeAndSendWrongJsonStructureJson();
        return;
    }
    doHandleClientJson(document.object());
}

void ITessanJsonConverter::handleSetImitatorModeResult(bool result)
{
    doMakeAndSendSetImitatorModeResultJson(result);
}

void ITessanJsonConverter::handleSetFakeTargetsModeResult(bool result)
{
    doMakeAndSendSetFakeTargetsModeResultJson(result);
}

void ITessanJsonConverter::handleSetPositionResult(bool result)
{
    doMakeAndSendSetPositionResultJson(result);
}

void ITessanJsonConverter::handleSetSensitivityResult(bool result)
{
    doMakeAndSendSetSensitivityResultJson(result);
}

void ITessanJsonConverter::handleSetFrequencyIndexResult(bool result)
{
    doMakeAndSendSetFrequencyIndexResultJson(result);
}

void ITessanJsonConverter::handleSetLimitationsResult(bool result)
{
    doMakeAndSendSetLimitationsResultJson(result);
}

void ITessanJsonConverter::handleFreeCommandResult(bool result)
{
    doMakeAndSendFreeCommandResultJson(result);
}

void ITessanJsonConverter::handleRestartRadarResult(bool result)
{
    doMakeAndSendRestartRadarResultJson(result);
}

void ITessanJsonConverter::doRadarStateInfoCyclicTasks()
{
    // While the radar works without having told its hardware, ask for it before each report.
    if (m_hardwareInfoRequired || m_hardwareInfo.isEmpty()) {
        m_hardwareInfoRequired = true;
        if (m_radarState == ITessanClient::Working)
            emit getHardwareInfo();
    }
    // The state report is sent on every call, whether or not hardware information is known.
    doMakeAndSendRadarStateJson();
}

QString ITessanJsonConverter::formattedDt(const QDateTime &dateTime) const
{
    // An offset of zero turns the time into UTC, which the ISO form writes as "Z".
    return dateTime.toOffsetFromUtc(m_utcOffsetSeconds).toString(Qt::ISODateWithMs);
}

void ITessanJsonConverter::doSendJson(const QJsonObject &object)
{
    emit sendDataToClient(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void ITessanJsonConverter::doMakeAndSendErrorJson(const QString &message)
{
    doSendJson(QJsonObject{{QStringLiteral("error"), message}});
}

void ITessanJsonConverter::doMakeAndSendWrongJsonStructureJson()
{
    doMakeAndSendErrorJson(QStringLiteral("Wrong JSON structure."));
}

void ITessanJsonConverter::doDeleteObjects()
{
    m_objects.clear();
}
