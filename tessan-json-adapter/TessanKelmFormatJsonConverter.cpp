/*
 * Turns radar state, object frames and command results into Kelm-format JSON documents, and turns
 * client command documents into the converter's signals. The state and result documents are built
 * as QJsonObject and handed to doSendJson, while the frame document is written byte by byte and
 * emitted directly. Every result document goes through doMakeAndSendAnySetResultJson, and only the
 * command name differs between them. doHandleClientJson first checks the document's structure,
 * then dispatches on the upper-cased name. SET_POSITION and SET_LIMITATIONS emit their request
 * signal before the command signals. The state, hardware info, objects and times read here are
 * inherited members filled elsewhere.
 */
#include "TessanKelmFormatJsonConverter.h"
#include "ITessanClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

// Incoming names are upper-cased before they are compared with these, so "set_mode" also matches
// SET_MODE.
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

// Below this magnitude a speed component counts as zero in heading().
constexpr double s_headingThreshold = 0.000001;
constexpr double s_pi = 3.14159265358979323846;

// Parameter readers: a missing value or one of the wrong type reads as the default.
int intParam(const QJsonObject &params, const QString &key)
{
    // A value of another type, such as the string "5", reads as 0.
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

// The frame document is written directly, not through QJsonObject, which took
// most of the adapter's time per frame. Its bytes must stay what QJsonDocument
// writes for the same members: keys in sorted order, numbers as appendNumber()
// writes them (small integers such as counts have the same digits either way).

// A double as QJsonDocument writes it with Qt 5: an integral value below 2^64 in
// plain digits, another finite value in the shortest form that reads back
// exactly, and a value that is not finite as null.
void appendNumber(QByteArray &json, double value)
{
    // Worked cases: 3.0 writes "3", 12.5 goes through the 'g' branch as "12.5", and NaN or
    // infinity writes null. 2^64 itself fails the bound check and takes the 'g' branch.
    constexpr double uint64Bound = 18446744073709551616.0; // 2^64, exact as a double
    if (!std::isfinite(value))
        json += "null";
    else if (std::fabs(value) < uint64Bound && value == std::trunc(value))
        json += QByteArray::number(value, 'f', QLocale::FloatingPointShortest);
    else
        json += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// A string value with its quotes and escapes, written by Qt's own writer, so
// that any text the radar reports comes out exactly as in the other documents.
QByteArray jsonString(const QString &text)
{
    // The text is wrapped in a one-element array, so a compact write gives ["..."]. mid() then
    // strips the brackets and keeps the quoted, escaped string.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

TessanKelmFormatJsonConverter::TessanKelmFormatJsonConverter(QObject *parent)
    : ITessanJsonConverter(parent)
{
}

TessanKelmFormatJsonConverter::~TessanKelmFormatJsonConverter() = default;

QString TessanKelmFormatJsonConverter::objectClass(double length)
{
    // Each bound is exclusive, so 2.5 is class B and 10.0 is class E. A negative length falls
    // below 0.001 and is class N.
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
    // A near-zero x takes the vertical cases: (0, 3) gives 90, (0, -3) gives -90 and (0, 0) gives
    // 0.
    if (std::fabs(xSpeed) < s_headingThreshold) {
        if (std::fabs(ySpeed) > s_headingThreshold)
            return ySpeed > 0.0 ? 90.0 : -90.0;
        return 0.0;
    }
    // atan alone covers only (-90°, 90°), so a negative x is turned by pi. For (-1, -1), atan(1)
    // is pi/4, plus pi gives 5pi/4, which is wrapped to -3pi/4, that is -135. For (-1, 0) the
    // result is pi, which is not wrapped, so it reads 180.
    double h = std::atan(ySpeed / xSpeed);
    if (xSpeed < 0.0)
        h += s_pi;
    if (h > s_pi)
        h -= 2.0 * s_pi;
    return h * 180.0 / s_pi;
}

void TessanKelmFormatJsonConverter::doMakeAndSendRadarStateJson()
{
    // QJsonObject keeps its keys sorted, so the written order does not depend on this list.
    doSendJson(QJsonObject{
        {s_keyName, QStringLiteral("STATE")},
        {QStringLiteral("state_code"), m_radarState},
        {QStringLiteral("state_time"), formattedDt(m_radarStateTime)},
        {s_keySensorId, m_hardwareInfo},
    });
}

void TessanKelmFormatJsonConverter::doMakeAndSendFrameJson()
{
    // The rows of a frame mostly carry the frame's own time: each instant is
    // formatted once. ISO 8601 text needs no JSON escapes.
    qint64 formattedMsecs = 0;
    QByteArray formattedTime;
    // The cache holds one instant. An invalid time is formatted on every call and leaves the cache
    // untouched.
    const auto timeText = [&](const QDateTime &dateTime) {
        if (!dateTime.isValid())
            return formattedDt(dateTime).toLatin1();
        const qint64 msecs = dateTime.toMSecsSinceEpoch();
        // The isNull() test makes the first valid call format its time even when it falls exactly
        // on the epoch, where msecs equals the initial 0.
        if (formattedTime.isNull() || msecs != formattedMsecs) {
            formattedMsecs = msecs;
            formattedTime = formattedDt(dateTime).toLatin1();
        }
        return formattedTime;
    };
    // The sensor id is escaped once per frame and then pasted into every row.
    const QByteArray sensorId = jsonString(m_hardwareInfo);

    QByteArray json;
    // This is only a capacity hint. A larger frame just reallocates.
    json.reserve(160 + m_objects.size() * (240 + sensorId.size()));
    // The cycle number in plain digits: written as a double it would lose digits above 2^53.
    json += "{\"cycle_id\":";
    json += QByteArray::number(m_cycleNumber);
    json += ",\"frame_time\":\"";
    json += timeText(m_frameDateTimeUtc);
    // The top-level keys are written in sorted order (cycle_id, frame_time, name,
    // protocol_version, rows, rows_data), matching QJsonDocument. rows equals the number of
    // entries in rows_data.
    json += "\",\"name\":\"OBJECTS\",\"protocol_version\":\"1.0\",\"rows\":";
    json += QByteArray::number(m_objects.size());
    json += ",\"rows_data\":[";
    for (int i = 0; i < m_objects.size(); ++i) {
        const RoadObject &object = m_objects.at(i);
        // Row keys are also written alphabetically. Only the first row has no leading comma.
        json += i == 0 ? "{\"heading\":" : ",{\"heading\":";
        appendNumber(json, heading(object.xSpeed, object.ySpeed));
        json += ",\"lane\":-1,\"obj_class\":\"";
        // The class letters are ASCII, so toLatin1 is exact and needs no escaping.
        json += objectClass(object.length).toLatin1();
        json += "\",\"obj_id\":";
        json += QByteArray::number(int(object.id));
        json += ",\"obj_length\":";
        appendNumber(json, object.length);
        json += ",\"obj_speed\":";
        // obj_speed is the x component alone in km/h: 10 m/s gives 36. A purely lateral motion
        // therefore reads 0 here.
        appendNumber(json, object.xSpeed * 3.6);
        json += ",\"obj_speed_mps\":";
        appendNumber(json, object.xSpeed);
        json += ",\"point_x\":";
        appendNumber(json, object.xRange);
        json += ",\"point_y\":";
        appendNumber(json, object.yRange);
        json += ",\"sensor_id\":";
        json += sensorId;
        json += ",\"time\":\"";
        json += timeText(object.lastDetected);
        json += "\"}";
    }
    json += "]}";
    // Emitted raw, not through doSendJson.
    emit sendDataToClient(json);
}

void TessanKelmFormatJsonConverter::doMakeAndSendAnySetResultJson(const QString &name, bool result)
{
    // Every result document has count 1 and a one-element data array holding result and sensor_id.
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
    // A document missing name or data, or whose data is not an array, gets the wrong-structure
    // reply, and nothing is emitted. A non-string name reads as empty and ends at "Unknown name.".
    if (!object.contains(s_keyName) || !object.contains(s_keyData) || !object.value(s_keyData).isArray()) {
        doMakeAndSendWrongJsonStructureJson();
        return;
    }
    const QJsonArray data = object.value(s_keyData).toArray();
    // A missing count reads as 0, so it is rejected just like a data array of two elements.
    if (data.size() != 1 || object.value(s_keyCount).toInt(0) != 1) {
        doMakeAndSendErrorJson(QStringLiteral("Wrong data count."));
        return;
    }
    // A data element that is not an object reads as empty, so every parameter takes its default.
    const QJsonObject params = data.at(0).toObject();
    const QString name = object.value(s_keyName).toString().toUpper();

    if (name == s_nameSetMode) {
        // Only the low 8 bits are kept: a mode of 257 becomes 1.
        emit setImitatorMode(quint8(intParam(params, QStringLiteral("mode")) & 0xFF));
    } else if (name == s_nameSetFakeTargets) {
        emit setFakeTargetsMode(boolParam(params, QStringLiteral("enabled")));
    } else if (name == s_nameSetPosition) {
        // The request signal goes out before setPosition, so a listener sees the request start
        // before its command is issued.
        emit setPositionRequest();
        // The arguments are passed in the order z, x, y, xy, xz, yz.
        emit setPosition(numberParam(params, QStringLiteral("z")), numberParam(params, QStringLiteral("x")),
                         numberParam(params, QStringLiteral("y")), numberParam(params, QStringLiteral("xy")),
                         numberParam(params, QStringLiteral("xz")), numberParam(params, QStringLiteral("yz")));
    } else if (name == s_nameSetSensitivity) {
        // Both spellings are read; a missing one counts as 0.
        emit setRadarSensitivity(
            std::max(intParam(params, QStringLiteral("threshold")), intParam(params, QStringLiteral("treshold"))));
    } else if (name == s_nameSetChannel) {
        // A missing or non-integer channel_id sends index 0.
        emit setRadarFrequencyIndex(intParam(params, QStringLiteral("channel_id")));
    } else if (name == s_nameSetLimitations) {
        doHandleSetLimitations(params);
    } else if (name == s_nameFreeSetCommand) {
        doHandleFreeSetCommand(params);
    } else if (name == s_nameRestartRadar) {
        // save_to_flash true emits saveToFlash instead of restartRadar, never both.
        if (boolParam(params, QStringLiteral("save_to_flash")))
            emit saveToFlash();
        else
            emit restartRadar();
    } else {
        // An unknown name is answered with an error, and no command signal is emitted.
        doMakeAndSendErrorJson(QStringLiteral("Unknown name."));
    }
}

void TessanKelmFormatJsonConverter::doHandleSetLimitations(const QJsonObject &params)
{
    // Every limitation is applied to polygon 0.
    constexpr quint8 polygon = 0;
    const double xMin = numberParam(params, QStringLiteral("pos_x_min"));
    const double xMax = numberParam(params, QStringLiteral("pos_x_max"));
    const double yMin = numberParam(params, QStringLiteral("pos_y_min"));
    const double yMax = numberParam(params, QStringLiteral("pos_y_max"));

    // After the request, 15 command signals follow: 4 speeds, 1 treat parameter, 8 point
    // coordinates, reinitPolygons and setPolygonUsage. This matches s_limitationsCommandCount in
    // the adapter.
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
    // enabled, missing or false, turns polygon usage off with 0.
    emit setPolygonUsage(boolParam(params, QStringLiteral("enabled")) ? 1 : 0);
}

void TessanKelmFormatJsonConverter::doHandleFreeSetCommand(const QJsonObject &params)
{
    // is_fixed picks how param_value is read: as a double converted by
    // ITessanClient::doubleToProtocol, or as a plain integer. The first argument of runFreeCommand
    // carries this choice as 1 or 0.
    const bool isFixed = boolParam(params, QStringLiteral("is_fixed"));
    // action and param_number are masked to 8 bits: 300 becomes 44.
    const quint8 action = quint8(intParam(params, QStringLiteral("action")) & 0xFF);
    const quint8 paramNumber = quint8(intParam(params, QStringLiteral("param_number")) & 0xFF);
    const int value = isFixed ? ITessanClient::doubleToProtocol(numberParam(params, QStringLiteral("param_value")))
                              : intParam(params, QStringLiteral("param_value"));
    emit runFreeCommand(isFixed ? 1 : 0, action, paramNumber, value);
}
