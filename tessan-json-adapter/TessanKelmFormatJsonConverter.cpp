#include "TessanKelmFormatJsonConverter.h"
#include "ITessanClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace {

const QString s_nameSetMode = QStringLiteral("SET_MODE");
const QString s_nameSetFakeTargets = QStringLiteral("SET_FAKE_TARGETS");
const QString s_nameSetPosition = QStringLiteral("SET_POSITION");
const QString s_nameSetSensitivity = QStringLiteral("SET_SENSITIVITY");
const QString s_nameSetChannel = QStringLiteral("SET_CHANNEL");
const QString s_nameSetLimitations = QStringLiteral("SET_LIMITATIONS");
const QString s_nameFreeSetCommand = QStringLiteral("FREE_SET_COMMAND");
const QString s_nameRestartRadar = QStringLiteral("RESTART_RADAR");

const QString s_keyName = QStringLiteral("name");
const QString s_keyCount = QStringLiteral("count");
const QString s_keyData = QStringLiteral("data");
const QString s_keyResult = QStringLiteral("result");
const QString s_keySensorId = QStringLiteral("sensor_id");
const QString s_keyCycleId = QStringLiteral("cycle_id");

constexpr double s_headingThreshold = 0.000001;
constexpr double s_pi = 3.14159265358979323846;

// Parameter readers: a missing value or one of the wrong type reads as the default.
int intParam(const QJsonObject &params, const QString &key)
{
    return params.value(key).toInt(0);
}

double numberParam(const QJsonObject &params, const QString &key)
{
    return params.value(key).toDouble(0.0);
}

bool boolParam(const QJsonObject &params, const QString &key)
{
    return params.value(key).toBool(false);
}

} // namespace

TessanKelmFormatJsonConverter::TessanKelmFormatJsonConverter(QObject *parent)
    : ITessanJsonConverter(parent)
{
}

TessanKelmFormatJsonConverter::~TessanKelmFormatJsonConverter() = default;

QString TessanKelmFormatJsonConverter::objectClass(double length)
{
    if (length < 0.001)
        return QStringLiteral("N");
    if (length < 2.5)
        return QStringLiteral("A");
    if (length < 5.0)
        return QStringLiteral("B");
    if (length < 10.0)
        return QStringLiteral("C");
    // Ten metres and more, and a length that is not a number.
    return QStringLiteral("E");
}

double TessanKelmFormatJsonConverter::heading(double xSpeed, double ySpeed)
{
    if (std::fabs(xSpeed) < s_headingThreshold) {
        if (std::fabs(ySpeed) > s_headingThreshold)
            return ySpeed > 0.0 ? 90.0 : -90.0;
        return 0.0;
    }
    double h = std::atan(ySpeed / xSpeed);
    if (xSpeed < 0.0)
        h += s_pi;
    if (h > s_pi)
        h -= 2.0 * s_pi;
    return h * 180.0 / s_pi;
}

void TessanKelmFormatJsonConverter::doMakeAndSendRadarStateJson()
{
    doSendJson(QJsonObject{
        {s_keyName, QStringLiteral("STATE")},
        {QStringLiteral("state_code"), m_radarState},
        {QStringLiteral("state_time"), formattedDt(m_radarStateTime)},
        {s_keySensorId, m_hardwareInfo},
    });
}

void TessanKelmFormatJsonConverter::doMakeAndSendFrameJson()
{
    QJsonArray rows;
    for (const RoadObject &object : qAsConst(m_objects)) {
        rows.append(QJsonObject{
            {s_keySensorId, m_hardwareInfo},
            {QStringLiteral("time"), formattedDt(object.lastDetected)},
            {QStringLiteral("lane"), -1},
            {QStringLiteral("obj_id"), int(object.id)},
            {QStringLiteral("obj_class"), objectClass(object.length)},
            {QStringLiteral("obj_length"), object.length},
            {QStringLiteral("point_x"), object.xRange},
            {QStringLiteral("point_y"), object.yRange},
            {QStringLiteral("obj_speed"), object.xSpeed * 3.6},
            {QStringLiteral("obj_speed_mps"), object.xSpeed},
            {QStringLiteral("heading"), heading(object.xSpeed, object.ySpeed)},
        });
    }
    // The Qt 5 JSON writer turns a 64-bit integer into a double, which changes values above
    // 2^53; the cycle number goes in as text and becomes a number in the written text.
    const QByteArray cycleText = QByteArray::number(m_cycleNumber);
    QByteArray json = QJsonDocument(QJsonObject{
                                        {s_keyName, QStringLiteral("OBJECTS")},
                                        {QStringLiteral("frame_time"), formattedDt(m_frameDateTimeUtc)},
                                        {s_keyCycleId, QString::fromLatin1(cycleText)},
                                        {QStringLiteral("protocol_version"), QStringLiteral("1.0")},
                                        {QStringLiteral("rows"), m_objects.size()},
                                        {QStringLiteral("rows_data"), rows},
                                    })
                          .toJson(QJsonDocument::Compact);
    // Quotes inside string values are escaped, so this text can only be the member itself.
    const QByteArray member = '"' + s_keyCycleId.toLatin1() + "\":";
    const QByteArray asText = member + '"' + cycleText + '"';
    const int at = json.indexOf(asText);
    if (at >= 0)
        json.replace(at, asText.size(), member + cycleText);
    emit sendDataToClient(json);
}

void TessanKelmFormatJsonConverter::doMakeAndSendAnySetResultJson(const QString &name, bool result)
{
    doSendJson(QJsonObject{
        {s_keyName, name},
        {s_keyCount, 1},
        {s_keyData, QJsonArray{QJsonObject{{s_keyResult, result}, {s_keySensorId, m_hardwareInfo}}}},
    });
}

void TessanKelmFormatJsonConverter::doMakeAndSendSetImitatorModeResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameSetMode, result);
}

void TessanKelmFormatJsonConverter::doMakeAndSendSetFakeTargetsModeResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameSetFakeTargets, result);
}

void TessanKelmFormatJsonConverter::doMakeAndSendSetPositionResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameSetPosition, result);
}

void TessanKelmFormatJsonConverter::doMakeAndSendSetSensitivityResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameSetSensitivity, result);
}

void TessanKelmFormatJsonConverter::doMakeAndSendSetFrequencyIndexResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameSetChannel, result);
}

void TessanKelmFormatJsonConverter::doMakeAndSendSetLimitationsResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameSetLimitations, result);
}

void TessanKelmFormatJsonConverter::doMakeAndSendFreeCommandResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameFreeSetCommand, result);
}

void TessanKelmFormatJsonConverter::doMakeAndSendRestartRadarResultJson(bool result)
{
    doMakeAndSendAnySetResultJson(s_nameRestartRadar, result);
}

void TessanKelmFormatJsonConverter::doHandleClientJson(const QJsonObject &object)
{
    if (!object.contains(s_keyName) || !object.contains(s_keyData) || !object.value(s_keyData).isArray()) {
        doMakeAndSendWrongJsonStructureJson();
        return;
    }
    const QJsonArray data = object.value(s_keyData).toArray();
    if (data.size() != 1 || object.value(s_keyCount).toInt(0) != 1) {
        doMakeAndSendErrorJson(QStringLiteral("Wrong data count."));
        return;
    }
    const QJsonObject params = data.at(0).toObject();
    const QString name = object.value(s_keyName).toString().toUpper();

    if (name == s_nameSetMode) {
        emit setImitatorMode(quint8(intParam(params, QStringLiteral("mode")) & 0xFF));
    } else if (name == s_nameSetFakeTargets) {
        emit setFakeTargetsMode(boolParam(params, QStringLiteral("enabled")));
    } else if (name == s_nameSetPosition) {
        emit setPositionRequest();
        emit setPosition(numberParam(params, QStringLiteral("z")), numberParam(params, QStringLiteral("x")),
                         numberParam(params, QStringLiteral("y")), numberParam(params, QStringLiteral("xy")),
                         numberParam(params, QStringLiteral("xz")), numberParam(params, QStringLiteral("yz")));
    } else if (name == s_nameSetSensitivity) {
        // Both spellings are read; a missing one counts as 0.
        emit setRadarSensitivity(
            std::max(intParam(params, QStringLiteral("threshold")), intParam(params, QStringLiteral("treshold"))));
    } else if (name == s_nameSetChannel) {
        emit setRadarFrequencyIndex(intParam(params, QStringLiteral("channel_id")));
    } else if (name == s_nameSetLimitations) {
        doHandleSetLimitations(params);
    } else if (name == s_nameFreeSetCommand) {
        doHandleFreeSetCommand(params);
    } else if (name == s_nameRestartRadar) {
        if (boolParam(params, QStringLiteral("save_to_flash")))
            emit saveToFlash();
        else
            emit restartRadar();
    } else {
        doMakeAndSendErrorJson(QStringLiteral("Unknown name."));
    }
}

void TessanKelmFormatJsonConverter::doHandleSetLimitations(const QJsonObject &params)
{
    constexpr quint8 polygon = 0;
    const double xMin = numberParam(params, QStringLiteral("pos_x_min"));
    const double xMax = numberParam(params, QStringLiteral("pos_x_max"));
    const double yMin = numberParam(params, QStringLiteral("pos_y_min"));
    const double yMax = numberParam(params, QStringLiteral("pos_y_max"));

    emit setLimitationsRequest();
    emit setPolygonSpeedParam(polygon, ITessanClient::SpeedXMin, numberParam(params, QStringLiteral("spd_x_min")));
    emit setPolygonSpeedParam(polygon, ITessanClient::SpeedXMax, numberParam(params, QStringLiteral("spd_x_max")));
    emit setPolygonSpeedParam(polygon, ITessanClient::SpeedYMin, numberParam(params, QStringLiteral("spd_y_min")));
    emit setPolygonSpeedParam(polygon, ITessanClient::SpeedYMax, numberParam(params, QStringLiteral("spd_y_max")));
    emit setPolygonTreatParam(polygon, ITessanClient::TreatParam0, 4);
    // The corners of the rectangle in the order 0, 2, 1, 3: (x min, y min), (x max, y max),
    // (x max, y min), (x min, y max).
    emit setPolygonPointParam(polygon, ITessanClient::PointX0, xMin);
    emit setPolygonPointParam(polygon, ITessanClient::PointY0, yMin);
    emit setPolygonPointParam(polygon, ITessanClient::PointX2, xMax);
    emit setPolygonPointParam(polygon, ITessanClient::PointY2, yMax);
    emit setPolygonPointParam(polygon, ITessanClient::PointX1, xMax);
    emit setPolygonPointParam(polygon, ITessanClient::PointY1, yMin);
    emit setPolygonPointParam(polygon, ITessanClient::PointX3, xMin);
    emit setPolygonPointParam(polygon, ITessanClient::PointY3, yMax);
    emit reinitPolygons();
    emit setPolygonUsage(boolParam(params, QStringLiteral("enabled")) ? 1 : 0);
}

void TessanKelmFormatJsonConverter::doHandleFreeSetCommand(const QJsonObject &params)
{
    const bool isFixed = boolParam(params, QStringLiteral("is_fixed"));
    const quint8 action = quint8(intParam(params, QStringLiteral("action")) & 0xFF);
    const quint8 paramNumber = quint8(intParam(params, QStringLiteral("param_number")) & 0xFF);
    const int value = isFixed ? ITessanClient::doubleToProtocol(numberParam(params, QStringLiteral("param_value")))
                              : intParam(params, QStringLiteral("param_value"));
    emit runFreeCommand(isFixed ? 1 : 0, action, paramNumber, value);
}
