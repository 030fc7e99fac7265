/*
 * Decodes the radar's binary data messages, which carry acknowledgements and CAN messages end to
 * end, into road objects, uptime, cycle numbers and parameter responses, and encodes each radar
 * command as a CAN message queued through the base client. doHandleRadarDataMessage splits one
 * message, handles its acknowledgements first, then dispatches each CAN message by its identifier
 * and derives the radar state. Last, it evaluates the UDT payloads gathered in m_udtCache during
 * that message. A complete group of UDT keys becomes a position, parameter or device information
 * signal. A parameter response is routed by its action and parameter number, which the polygon and
 * calibration helpers map to and from indices.
 */
#include "ITessanSerialConnectionClient.h"

#include "AckMessage.h"
#include "CanMessage.h"
#include "log.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Each group of UDT keys is acted on only when all its keys arrived in the same data message.
constexpr quint16 s_udtKeysRadarSetup[] = {0x80, 0x90, 0xA0};
constexpr quint16 s_udtKeysReadParam[] = {0x2B1B, 0x2B1C, 0x2B1D};
constexpr quint16 s_udtKeysHardwareInfo[] = {0x6A, 0x6B, 0x6C, 0x6D};
constexpr quint16 s_udtKeysFirmwareInfo[] = {0x33, 0x34, 0x35, 0x36};

// Identifiers under which the position commands report their single values.
constexpr int s_cmdSetHeight = 10;
constexpr int s_cmdGetHeight = 11;
constexpr int s_cmdSetXOffset = 12;
constexpr int s_cmdGetXOffset = 13;
constexpr int s_cmdSetYOffset = 14;
constexpr int s_cmdGetYOffset = 15;
constexpr int s_cmdSetAzimuth = 16;
constexpr int s_cmdGetAzimuth = 17;
constexpr int s_cmdSetAltitude = 18;
constexpr int s_cmdGetAltitude = 19;
constexpr int s_cmdSetRoll = 20;
constexpr int s_cmdGetRoll = 21;
constexpr int s_cmdSetPositionA = 100;
constexpr int s_cmdSetPositionB = 101;
constexpr int s_cmdSetPositionC = 102;
constexpr int s_cmdGetPosition = 103;

// |value| rounded half away from zero and kept to its low `bits` bits; values
// that are not finite or not positive give 0, so no conversion can overflow.
quint64 roundedLowBits(double value, int bits)
{
    // NaN and infinities are turned away before std::round and the integer conversion.
    if (!std::isfinite(value))
        return 0;
    const double rounded = std::round(value);
    if (!(rounded > 0.0))
        return 0;
    // Example: 1400 m gives 140000 centimetres, and 140000 mod 2^17 (131072) leaves 8928.
    return quint64(std::fmod(rounded, double(quint64(1) << bits)));
}

// A distance in metres as the radar's 17-bit count of centimetres and a sign bit.
void distanceToRaw(double value, quint64 &raw, quint64 &sign)
{
    // The magnitude and the sign travel apart. Example: -1.5 gives raw 150 and sign 1.
    raw = std::isfinite(value) ? roundedLowBits(std::fabs(value) / 0.01, 17) : 0;
    sign = value < 0.0 ? 1 : 0;
}

// An angle in degrees as the radar's 16-bit count of hundredths in 0 to 360.
quint64 angleToRaw(double value)
{
    // Negative angles are brought into 0 to 360 first. Example: -90 becomes 270, which gives raw
    // 27000.
    if (value < 0.0)
        value += 360.0;
    return roundedLowBits(value / 0.01, 16);
}

double signedCentis(quint64 raw, bool negative)
{
    const double value = raw / 100.0;
    return negative ? -value : value;
}

double angleFromRaw(quint64 raw)
{
    const double value = raw / 100.0;
    // The inverse of angleToRaw for the upper half. Example: raw 27000 is 270 degrees, which is
    // reported as -90.
    return value > 180.0 ? value - 360.0 : value;
}

template <std::size_t N>
bool hasAllKeys(const QMap<quint16, ITessanSerialConnectionClient::UdtPayload> &cache, const quint16 (&keys)[N])
{
    // An empty key list would count as complete.
    for (quint16 key : keys) {
        if (!cache.contains(key))
            return false;
    }
    return true;
}

} // namespace

double ITessanSerialConnectionClient::RadarSetup0UdtPayload::xOffset() const
{
    // The x offset is an 18-bit count of centimetres starting at bit 24, with its sign at bit 42.
    return signedCentis(bits(24, 18), bits(42, 1) != 0);
}

double ITessanSerialConnectionClient::RadarSetup0UdtPayload::yOffset() const
{
    return signedCentis(bits(44, 18), bits(62, 1) != 0);
}

double ITessanSerialConnectionClient::RadarSetup1UdtPayload::azimuth() const
{
    // The three angles sit in consecutive 16-bit fields from bit 16 up, each decoded by
    // angleFromRaw.
    return angleFromRaw(bits(16, 16));
}

double ITessanSerialConnectionClient::RadarSetup1UdtPayload::altitude() const
{
    return angleFromRaw(bits(32, 16));
}

double ITessanSerialConnectionClient::RadarSetup1UdtPayload::roll() const
{
    return angleFromRaw(bits(48, 16));
}

double ITessanSerialConnectionClient::RadarSetup2UdtPayload::height() const
{
    return signedCentis(bits(16, 17), bits(33, 1) != 0);
}

QByteArray ITessanSerialConnectionClient::RadarDevInfoUdtPayload::characters() const
{
    QByteArray text;
    text.reserve(6);
    // Bytes 2 to 7 of the payload, lowest first, give six characters per payload.
    for (int shift = 16; shift < 64; shift += 8)
        text.append(char(bits(shift, 8)));
    return text;
}

ITessanSerialConnectionClient::ITessanSerialConnectionClient(QObject *parent)
    : ITessanClient(parent)
{
}

ITessanSerialConnectionClient::~ITessanSerialConnectionClient() = default;

int ITessanSerialConnectionClient::fullPolygonCmdId(int base, quint8 id, quint8 param)
{
    // The base number sits in the low 16 bits, param in bits 16 to 23 and id in bits 24 to 31.
    // Example: base 28, id 3, param 1 gives 28 + 0x10000 + 0x3000000 = 0x301001C.
    return int(quint32(base) + quint32(param) * 0x10000u + quint32(id) * 0x1000000u);
}

int ITessanSerialConnectionClient::fullCalibrationCmdId(int base, quint8 param)
{
    return int(quint32(base) + quint32(param) * 0x10000u);
}

int ITessanSerialConnectionClient::fullDebugVariableCmdId(int base, quint8 id)
{
    return int(quint32(base) + quint32(id) * 0x1000000u);
}

int ITessanSerialConnectionClient::fullFreeCommandCmdId(quint8 paramType, quint8 action, quint8 paramNumber)
{
    // All four values are packed so that differing commands report under differing identifiers.
    return int(0x800u + quint32(paramType) * 0x1000u + quint32(paramNumber) * 0x10000u
               + quint32(action) * 0x1000000u);
}

quint8 ITessanSerialConnectionClient::polygonParamNo(quint8 id, PolygonTreatParam param)
{
    // Example: polygon 2, parameter 1 gives 2 + 2 + 16 = 20.
    return quint8(id + 2 + (param & 0x0F) * 16);
}

quint8 ITessanSerialConnectionClient::polygonParamNo(quint8 id, PolygonSpeedParam param)
{
    // Example: polygon 2, SpeedYMax (3) gives 2 + 0x22 + 48 = 84.
    return quint8(id + 0x22 + (param & 0x0F) * 16);
}

quint8 ITessanSerialConnectionClient::polygonParamNo(quint8 id, PolygonPointParam param)
{
    // X corners of polygons 0 to 7 take numbers 0 to 63. Y corners are moved up by 0x78. Example:
    // polygon 2, PointY1 (9) gives 16 + 9 + 120 = 145.
    quint8 no = quint8((id & 0x1F) * 8 + param);
    if (param >= 8)
        no = quint8(no + 0x78);
    return no;
}

quint8 ITessanSerialConnectionClient::calibrationLastParamNo(quint8 param)
{
    return quint8(param + 8);
}

quint8 ITessanSerialConnectionClient::calibrationCurrParamNo(quint8 param)
{
    return quint8(param + 16);
}

bool ITessanSerialConnectionClient::getPolygonTreatParam(quint8 no, quint8 &id, quint8 &param)
{
    // These lookups invert polygonParamNo by trying every index of polygons 0 to 7. The first
    // match wins, and a number outside the mapping returns false with the outputs untouched.
    for (quint8 i = 0; i < 8; ++i) {
        for (quint8 p = 0; p < 2; ++p) {
            if (polygonParamNo(i, PolygonTreatParam(p)) == no) {
                id = i;
                param = p;
                return true;
            }
        }
    }
    return false;
}

bool ITessanSerialConnectionClient::getPolygonSpeedParam(quint8 no, quint8 &id, quint8 &param)
{
    for (quint8 i = 0; i < 8; ++i) {
        for (quint8 p = 0; p < 4; ++p) {
            if (polygonParamNo(i, PolygonSpeedParam(p)) == no) {
                id = i;
                param = p;
                return true;
            }
        }
    }
    return false;
}

bool ITessanSerialConnectionClient::getPolygonPointParam(quint8 no, quint8 &id, quint8 &param)
{
    for (quint8 i = 0; i < 8; ++i) {
        for (quint8 p = 0; p < 16; ++p) {
            if (polygonParamNo(i, PolygonPointParam(p)) == no) {
                id = i;
                param = p;
                return true;
            }
        }
    }
    return false;
}

bool ITessanSerialConnectionClient::getCalibrationLastParam(quint8 no, quint8 &param)
{
    // Only numbers 8 to 12 count, giving parameters 0 to 4.
    if (no < 8 || no > 12)
        return false;
    param = quint8(no - 8);
    return true;
}

bool ITessanSerialConnectionClient::getCalibrationCurrParam(quint8 no, quint8 &param)
{
    if (no < 16 || no > 20)
        return false;
    param = quint8(no - 16);
    return true;
}

void ITessanSerialConnectionClient::resetStatistics()
{
    ITessanClient::resetStatistics();
    // The base statistics are reset first, then the per-identifier CAN statistics shown by
    // doEmitCanStats.
    m_canStats.clear();
}

int ITessanSerialConnectionClient::doHandleRadarDataMessage(const QDateTime &dateTime, const QByteArray &data)
{
    std::vector<std::unique_ptr<AckMessage>> acks;
    std::vector<std::unique_ptr<CanMessage>> messages;
    const auto *bytes = reinterpret_cast<const quint8 *>(data.constData());
    int offset = 0;
    // An acknowledgement is tried before a CAN message at each offset. The loop stops at the first
    // bytes that neither can extract, and everything after them is ignored.
    while (offset < data.size()) {
        const int left = data.size() - offset;
        if (std::unique_ptr<AckMessage> ack{AckMessage::extract(bytes + offset, left, ackMessageCanIds())}) {
            acks.push_back(std::move(ack));
            offset += AckMessage::s_size;
        } else if (std::unique_ptr<CanMessage> message{CanMessage::extract(bytes + offset, left)}) {
            // Three bytes are added to the payload length to step over the whole CAN message.
            offset += message->length + 3;
            messages.push_back(std::move(message));
        } else {
            break;
        }
    }

    // Objects are updated to this message's time before the new object messages are added.
    doUpdateObjects(dateTime);
    emit frameStarted();
    emit frameDateTimeUtc(dateTime);

    // Acknowledgements are handled before any CAN message in the same data message.
    for (const auto &ack : acks)
        doHandleAckMessage(*ack, dateTime);

    // Result: Offline when no CAN message came, Busy when messages came but the cycle number did
    // not move, and Working when an object control message changed it. Example: cycle 41 before
    // and 42 after gives Working, while 41 again gives Busy.
    int result = Offline;
    if (!messages.empty()) {
        const quint32 previousCycleNumber = m_lastCycleNumber;
        result = Busy;
        for (const auto &message : messages) {
            if (!doHandleCanMessage(*message, dateTime)) {
                if (isDebugLogEnabled()) {
                    logDebug(QStringLiteral("Unsupported radar message: %1.")
                                 .arg(QString::fromLatin1(message->serialize().toHex(' '))));
                }
                result = Unsupported;
                // The first unhandled message makes the whole data message Unsupported. Later
                // messages are neither handled nor counted, and the frame is not counted as valid.
                break;
            }
            doStatCanMessage(*message, dateTime);
        }
        if (result != Unsupported && m_lastCycleNumber != previousCycleNumber)
            result = Working;
    }
    if (result != Unsupported)
        doStatValidFrame();

    doEmitObjects();
    doEmitFrameStats();
    doEmitCanStats();
    emit frameFinished();

    // The UDT payloads are evaluated only after frameFinished, and only those gathered in this
    // data message.
    doHandleCachedUdtData();
    return result;
}

bool ITessanSerialConnectionClient::doHandleCanMessage(const CanMessage &message, const QDateTime &dateTime)
{
    const quint16 id = message.id;
    if (id >= roadObjectCanIdMin() && id <= roadObjectCanIdMax())
        return doHandleRoadObjectMessage(message, dateTime);
    if (id == synchronizationCanId())
        return doHandleSynchronizationMessage(message, dateTime);
    if (id == sensorControlCanId())
        return doHandleSensorControlMessage(message, dateTime);
    if (id == objectControlCanId())
        return doHandleObjectControlMessage(message, dateTime);
    if (id == udtResponseCanId())
        return doHandleUdtResponseMessage(message, dateTime);
    return false;
}

bool ITessanSerialConnectionClient::doHandleRoadObjectMessage(const CanMessage &message, const QDateTime &dateTime)
{
    // Each handler turns away a message shorter than the full length, which makes the data message
    // Unsupported.
    if (message.length != CanMessage::s_maxLength)
        return false;
    const quint64 v = message.value();
    // Each field is read from the 64-bit value by bit position and width.
    const auto field = [v](int first, int width) { return int((v >> first) & ((quint64(1) << width) - 1)); };
    const auto objectId = quint8(field(58, 6));
    const double length = field(50, 8) / 5.0;
    // Speeds are 11-bit fields with an offset of 1024 in tenths. Example: raw 1124 gives 10.0.
    const double ySpeed = (field(39, 11) - 1024) / 10.0;
    const double xSpeed = (field(28, 11) - 1024) / 10.0;
    const double yRange = (field(14, 14) - 8192) * 64 / 1000.0;
    // Ranges are 14-bit fields with an offset of 8192 in steps of 0.064 m. Example: raw 8350 gives
    // 158 * 64 / 1000 = 10.112. Length is in fifths, so raw 23 gives 4.6.
    const double xRange = (field(0, 14) - 8192) * 64 / 1000.0;
    doAddObject(objectId, xSpeed, ySpeed, xRange, yRange, length, dateTime);
    return true;
}

bool ITessanSerialConnectionClient::doHandleSynchronizationMessage(const CanMessage &message, const QDateTime &dateTime)
{
    Q_UNUSED(dateTime)
    return message.length == CanMessage::s_maxLength;
}

bool ITessanSerialConnectionClient::doHandleSensorControlMessage(const CanMessage &message, const QDateTime &dateTime)
{
    Q_UNUSED(dateTime)
    if (message.length != CanMessage::s_maxLength)
        return false;
    // The upper 32 bits hold the uptime in milliseconds. Example: 90061001 splits into 1 day, 1
    // hour, 1 minute, 1 second and 1 millisecond.
    const auto t = quint32(message.value() >> 32);
    emit uptimeInfo(int(t / 86400000u), int((t / 3600000u) % 24u), int((t / 60000u) % 60u), int((t / 1000u) % 60u),
                    int(t % 1000u));
    return true;
}

bool ITessanSerialConnectionClient::doHandleObjectControlMessage(const CanMessage &message, const QDateTime &dateTime)
{
    Q_UNUSED(dateTime)
    if (message.length != CanMessage::s_maxLength)
        return false;
    // The stored number is what doHandleRadarDataMessage compares to tell Working from Busy.
    m_lastCycleNumber = quint32(message.value() >> 32);
    emit cycleNumber(quint64(m_lastCycleNumber));
    return true;
}

bool ITessanSerialConnectionClient::doHandleUdtResponseMessage(const CanMessage &message, const QDateTime &dateTime)
{
    Q_UNUSED(dateTime)
    if (message.length != CanMessage::s_maxLength)
        return false;
    const UdtPayload payload(message.value());
    // A second payload with the same key in one data message is turned away, which marks that data
    // message Unsupported.
    if (m_udtCache.contains(payload.key()))
        return false;
    m_udtCache.insert(payload.key(), payload);
    return true;
}

bool ITessanSerialConnectionClient::doHandleAckMessage(const AckMessage &message, const QDateTime &dateTime)
{
    Q_UNUSED(dateTime)
    switch (message.code) {
    case 0:
        doFinishRadarCommand(Succeeded, s_errorNone);
        break;
    case s_errorBusy:
        doFinishRadarCommand(Sent, s_errorBusy);
        break;
    default:
        doFinishRadarCommand(Failed, message.code);
        break;
    }
    return true;
}

void ITessanSerialConnectionClient::doStatCanMessage(const CanMessage &message, const QDateTime &dateTime)
{
    // Per CAN identifier, the count, the last message's bytes and its time are kept until
    // resetStatistics.
    CanMsgInfo &info = m_canStats[message.id];
    ++info.count;
    info.serialized = message.serialize();
    info.dateTime = dateTime;
}

void ITessanSerialConnectionClient::doEmitCanStats()
{
    if (!emitStatsEnabled())
        return;
    // A copy is iterated, so a receiver that changes m_canStats, for example through
    // resetStatistics, cannot disturb the loop.
    const QMap<quint16, CanMsgInfo> stats = m_canStats;
    for (auto it = stats.cbegin(); it != stats.cend(); ++it)
        emit canMessageInfo(it.key(), it->count, it->serialized, it->dateTime);
}

void ITessanSerialConnectionClient::doSendCommandMessage(int command, quint8 paramType, quint8 action,
                                                         quint8 paramNumber, int value)
{
    // Layout: value in bits 32 to 63 (negative values keep their two's complement bits), action in
    // bits 24 to 31, parameter type in bits 16 to 23, parameter number in bits 8 to 15, and bits 0
    // to 7 are zero.
    const quint64 v = (quint64(quint32(value)) << 32) | (quint64(action) << 24) | (quint64(paramType) << 16)
                      | (quint64(paramNumber) << 8);
    doQueueRadarCommand(command, CanMessage::fromValue(commandCanId(), v).serialize(), s_commandRetries);
}

void ITessanSerialConnectionClient::sendCmdGetHardwareInfo()
{
    doSendCommandMessage(1, 2, 0x00, 0x28, 0x2000);
}

void ITessanSerialConnectionClient::sendCmdGetFirmwareInfo()
{
    doSendCommandMessage(2, 2, 0x00, 0x28, 0x80);
}

void ITessanSerialConnectionClient::sendCmdSelfDiagnostics()
{
    doSendCommandMessage(3, 2, 0x96, 0, 1);
}

void ITessanSerialConnectionClient::sendCmdSetImitatorMode(quint8 mode)
{
    doSendCommandMessage(4, 4, 0x97, 0, mode);
}

void ITessanSerialConnectionClient::sendCmdGetImitatorMode()
{
    doSendCommandMessage(5, 2, 0x97, 0, 0);
}

void ITessanSerialConnectionClient::sendCmdSetFakeTargetsMode(bool enabled)
{
    doSendCommandMessage(6, 4, 0x00, 0x44, enabled ? 1 : 0);
}

void ITessanSerialConnectionClient::sendCmdGetFakeTargetsMode()
{
    doSendCommandMessage(7, 2, 0x00, 0x44, 0);
}

void ITessanSerialConnectionClient::sendCmdSaveToFlash()
{
    doSendCommandMessage(8, 0, 0x88, 0, 0);
}

void ITessanSerialConnectionClient::sendCmdRestart()
{
    doSendCommandMessage(9, 0, 0x81, 0, 0);
}

void ITessanSerialConnectionClient::sendCmdSetPosition(double height, double xOffset, double yOffset, double azimuth,
                                                       double altitude, double roll)
{
    quint64 heightRaw = 0, heightSign = 0, xRaw = 0, xSign = 0, yRaw = 0, ySign = 0;
    distanceToRaw(height, heightRaw, heightSign);
    distanceToRaw(xOffset, xRaw, xSign);
    distanceToRaw(yOffset, yRaw, ySign);
    const quint64 azimuthRaw = angleToRaw(azimuth);
    const quint64 altitudeRaw = angleToRaw(altitude);
    const quint64 rollRaw = angleToRaw(roll);

    // Message A carries the x offset in bits 8 to 24 with its sign at bit 31, and the y offset in
    // bits 32 to 48 with its sign at bit 55.
    const quint64 a = (ySign << 55) | (yRaw << 32) | (xSign << 31) | (xRaw << 8);
    // Message B carries the height in bits 0 to 16 with its sign at bit 23, the azimuth in bits 24
    // to 39 and the altitude in bits 40 to 55. Example: a height of 5.25 gives raw 525.
    const quint64 b = (quint64(0x10) << 56) | (altitudeRaw << 40) | (azimuthRaw << 24) | (heightSign << 23) | heightRaw;
    const quint64 c = (quint64(0x2000FF00) << 32) | rollRaw;
    // The three parts are queued in order A, B, C, and each is confirmed on its own.
    doQueueRadarCommand(s_cmdSetPositionA, CanMessage::fromValue(radarSetupCanId(), a).serialize(), s_commandRetries);
    doQueueRadarCommand(s_cmdSetPositionB, CanMessage::fromValue(radarSetupCanId(), b).serialize(), s_commandRetries);
    doQueueRadarCommand(s_cmdSetPositionC, CanMessage::fromValue(radarSetupCanId(), c).serialize(), s_commandRetries);
}

void ITessanSerialConnectionClient::sendCmdGetPosition()
{
    doSendCommandMessage(s_cmdGetPosition, 0, 0x00, 0x2A, 2);
}

void ITessanSerialConnectionClient::sendCmdSetFrequencyIndex(int value)
{
    doSendCommandMessage(24, 0, 0x41, 0x24, value);
}

void ITessanSerialConnectionClient::sendCmdGetFrequencyIndex()
{
    doSendCommandMessage(25, 2, 0x41, 0x24, 0);
}

void ITessanSerialConnectionClient::sendCmdSetRadarSensitivity(int value)
{
    doSendCommandMessage(22, 0, 0x94, 4, value);
}

void ITessanSerialConnectionClient::sendCmdGetRadarSensitivity()
{
    doSendCommandMessage(23, 2, 0x94, 4, 0);
}

void ITessanSerialConnectionClient::sendCmdSetPolygonUsage(quint8 mask)
{
    doSendCommandMessage(26, 4, 0x46, 0, mask);
}

void ITessanSerialConnectionClient::sendCmdGetPolygonUsage()
{
    doSendCommandMessage(27, 2, 0x46, 0, 0);
}

void ITessanSerialConnectionClient::sendCmdSetPolygonTreatParam(quint8 id, quint8 param, quint8 value)
{
    // The command identifier carries the polygon and the parameter, so replies for different
    // polygons report apart.
    doSendCommandMessage(fullPolygonCmdId(28, id, param), 0, 0x46, polygonParamNo(id, PolygonTreatParam(param)),
                         value);
}

void ITessanSerialConnectionClient::sendCmdGetPolygonTreatParam(quint8 id, quint8 param)
{
    doSendCommandMessage(fullPolygonCmdId(29, id, param), 2, 0x46, polygonParamNo(id, PolygonTreatParam(param)), 0);
}

void ITessanSerialConnectionClient::sendCmdSetPolygonSpeedParam(quint8 id, quint8 param, double value)
{
    // Speed and point values go through doubleToProtocol, and their read replies come back as
    // fixed-point types.
    doSendCommandMessage(fullPolygonCmdId(30, id, param), 1, 0x46, polygonParamNo(id, PolygonSpeedParam(param)),
                         doubleToProtocol(value));
}

void ITessanSerialConnectionClient::sendCmdGetPolygonSpeedParam(quint8 id, quint8 param)
{
    doSendCommandMessage(fullPolygonCmdId(31, id, param), 3, 0x46, polygonParamNo(id, PolygonSpeedParam(param)), 0);
}

void ITessanSerialConnectionClient::sendCmdSetPolygonPointParam(quint8 id, quint8 param, double value)
{
    doSendCommandMessage(fullPolygonCmdId(32, id, param), 1, 0x47, polygonParamNo(id, PolygonPointParam(param)),
                         doubleToProtocol(value));
}

void ITessanSerialConnectionClient::sendCmdGetPolygonPointParam(quint8 id, quint8 param)
{
    doSendCommandMessage(fullPolygonCmdId(33, id, param), 3, 0x47, polygonParamNo(id, PolygonPointParam(param)), 0);
}

void ITessanSerialConnectionClient::sendCmdReinitPolygons()
{
    doSendCommandMessage(34, 0, 0x46, 1, 1);
}

void ITessanSerialConnectionClient::sendCmdSetCalibrationCommand(int command)
{
    doSendCommandMessage(35, 0, 0xFE, 0, command);
}

void ITessanSerialConnectionClient::sendCmdGetCalibrationCommand()
{
    doSendCommandMessage(36, 2, 0xFE, 0, 0);
}

void ITessanSerialConnectionClient::sendCmdGetCalibrationState()
{
    doSendCommandMessage(37, 2, 0xFE, 1, 0);
}

void ITessanSerialConnectionClient::sendCmdSetCalibrationLastParam(quint8 param, int value)
{
    doSendCommandMessage(fullCalibrationCmdId(38, param), 0, 0xFE, calibrationLastParamNo(param), value);
}

void ITessanSerialConnectionClient::sendCmdGetCalibrationLastParam(quint8 param)
{
    doSendCommandMessage(fullCalibrationCmdId(39, param), 2, 0xFE, calibrationLastParamNo(param), 0);
}

void ITessanSerialConnectionClient::sendCmdGetCalibrationCurrParam(quint8 param)
{
    doSendCommandMessage(fullCalibrationCmdId(40, param), 2, 0xFE, calibrationCurrParamNo(param), 0);
}

void ITessanSerialConnectionClient::sendCmdResetCalibrationParams()
{
    doSendCommandMessage(41, 0, 0xFE, 7, 0);
}

void ITessanSerialConnectionClient::sendCmdApplyCalibrationParams()
{
    doSendCommandMessage(42, 0, 0xFE, 7, 1);
}

void ITessanSerialConnectionClient::sendCmdSetDebugVariableValue(quint8 id, int value)
{
    doSendCommandMessage(fullDebugVariableCmdId(43, id), 0, 0xFF, id, value);
}

void ITessanSerialConnectionClient::sendCmdGetDebugVariableValue(quint8 id)
{
    doSendCommandMessage(fullDebugVariableCmdId(43, id), 2, 0xFF, id, 0);
}

void ITessanSerialConnectionClient::sendCmdFreeCommand(quint8 paramType, quint8 action, quint8 paramNumber,
                                                       int paramValue)
{
    // The identifier is derived from the three raw fields, so repeating the same free command
    // shares its identifier.
    doSendCommandMessage(fullFreeCommandCmdId(paramType, action, paramNumber), paramType, action, paramNumber,
                         paramValue);
}

void ITessanSerialConnectionClient::doHandleRadarCommandState(int command, CommandState state, int error)
{
    // The position travels in composite messages but is reported per value.
    static const QMap<int, QList<int>> positionValues = {
        {s_cmdSetPositionA, {s_cmdSetXOffset, s_cmdSetYOffset}},
        {s_cmdSetPositionB, {s_cmdSetHeight, s_cmdSetAzimuth, s_cmdSetAltitude}},
        {s_cmdSetPositionC, {s_cmdSetRoll}},
        {s_cmdGetPosition,
         {s_cmdGetXOffset, s_cmdGetYOffset, s_cmdGetHeight, s_cmdGetAzimuth, s_cmdGetAltitude, s_cmdGetRoll}},
    };
    // Example: when the B part of the position succeeds, three signals follow, for the height
    // (10), the azimuth (16) and the altitude (18).
    const auto it = positionValues.constFind(command);
    if (it == positionValues.cend()) {
        emit radarCommandStateChanged(command, state, error);
        return;
    }
    for (int value : *it)
        emit radarCommandStateChanged(value, state, error);
}

void ITessanSerialConnectionClient::doHandleCachedUdtData()
{
    // Taken out first: the payloads belong to this data message only, whatever the receivers do.
    const QMap<quint16, UdtPayload> cache = std::exchange(m_udtCache, {});

    // A group missing any key is dropped, since the cache was already emptied above.
    if (hasAllKeys(cache, s_udtKeysRadarSetup)) {
        doHandleRadarSetupResponse(RadarSetup0UdtPayload(cache.value(s_udtKeysRadarSetup[0])),
                                   RadarSetup1UdtPayload(cache.value(s_udtKeysRadarSetup[1])),
                                   RadarSetup2UdtPayload(cache.value(s_udtKeysRadarSetup[2])));
    }
    if (hasAllKeys(cache, s_udtKeysReadParam)) {
        doHandleReadParamResponse(ReadParam0UdtPayload(cache.value(s_udtKeysReadParam[0])),
                                  ReadParam1UdtPayload(cache.value(s_udtKeysReadParam[1])),
                                  ReadParam2UdtPayload(cache.value(s_udtKeysReadParam[2])));
    }
    if (hasAllKeys(cache, s_udtKeysHardwareInfo)) {
        QList<RadarDevInfoUdtPayload> payloads;
        for (quint16 key : s_udtKeysHardwareInfo)
            payloads.append(RadarDevInfoUdtPayload(cache.value(key)));
        doHandleDeviceInfoResponse(payloads, HardwareDeviceInfo);
    }
    if (hasAllKeys(cache, s_udtKeysFirmwareInfo)) {
        QList<RadarDevInfoUdtPayload> payloads;
        for (quint16 key : s_udtKeysFirmwareInfo)
            payloads.append(RadarDevInfoUdtPayload(cache.value(key)));
        doHandleDeviceInfoResponse(payloads, FirmwareDeviceInfo);
    }
}

void ITessanSerialConnectionClient::doHandleRadarSetupResponse(const RadarSetup0UdtPayload &setup0,
                                                               const RadarSetup1UdtPayload &setup1,
                                                               const RadarSetup2UdtPayload &setup2)
{
    emit radarPosition(setup2.height(), setup0.xOffset(), setup0.yOffset(), setup1.azimuth(), setup1.altitude(),
                       setup1.roll());
}

void ITessanSerialConnectionClient::doHandleReadParamResponse(const ReadParam0UdtPayload &param0,
                                                              const ReadParam1UdtPayload &param1,
                                                              const ReadParam2UdtPayload &param2)
{
    Q_UNUSED(param0)
    const quint8 type = param1.type();
    // A response marked invalid, or with a type outside 2 to 5, is dropped whole, and not even
    // freeCommandValue is emitted. Types 2 and 4 are integer, and 3 and 5 are fixed-point.
    if (param1.validity() == 0 || type < 2 || type > 5)
        return;
    const bool isInteger = type == 2 || type == 4;
    const bool isFixed = !isInteger;
    const quint8 action = param1.action();
    const quint8 no = param1.paramNumber();
    const int value = param2.paramValue();
    quint8 id = 0;
    quint8 param = 0;

    // Only the first matching branch runs. Polygon point numbers overlap treat numbers (for
    // example 2), so the action (0x47 against 0x46) and the type keep them apart.
    if (action == 0x96 && no == 0 && isInteger)
        doHandleSelfDiagnosticsValue(value);
    else if (action == 0x97 && no == 0 && isInteger)
        doHandleImitatatorModeValue(value);
    else if (action == 0x00 && no == 0x44 && isInteger)
        doHandleFakeTargetsModeValue(value);
    else if (action == 0x41 && no == 0x24 && isInteger)
        doHandleFrequencyIdValue(value);
    else if (action == 0x94 && no == 4 && isInteger)
        doHandleSensitivityValue(value);
    else if (action == 0x46 && no == 0 && isInteger)
        doHandlePolygonUsageValue(value);
    else if (action == 0x47 && isFixed && getPolygonPointParam(no, id, param))
        doHandlePolygonPointParamValue(id, param, value);
    else if (action == 0x46 && isFixed && getPolygonSpeedParam(no, id, param))
        doHandlePolygonSpeedParamValue(id, param, value);
    else if (action == 0x46 && isInteger && getPolygonTreatParam(no, id, param))
        doHandlePolygonTreatParamValue(id, param, value);
    else if (action == 0xFE && no == 0 && isInteger)
        doHandleCalibrationCommandValue(value);
    else if (action == 0xFE && no == 1 && isInteger)
        doHandleCalibrationStateValue(value);
    else if (action == 0xFE && isInteger && getCalibrationLastParam(no, param))
        doHandleCalibrationLastParamValue(param, value);
    else if (action == 0xFE && isInteger && getCalibrationCurrParam(no, param))
        doHandleCalibrationCurrParamValue(param, value);
    else if (action == 0xFF)
        doHandleDebugVariableValue(no, value);

    // Every accepted response is also reported raw, after any specific signal.
    doHandleFreeCommandValue(type, action, no, value);
}

void ITessanSerialConnectionClient::doHandleDeviceInfoResponse(const QList<RadarDevInfoUdtPayload> &payloads,
                                                               DeviceInfoType type)
{
    QByteArray text;
    for (const RadarDevInfoUdtPayload &payload : payloads)
        text.append(payload.characters());
    // The 24 collected characters end at the first NUL byte, if there is one, before UTF-8
    // decoding.
    const int end = text.indexOf('\0');
    if (end >= 0)
        text.truncate(end);
    const QString info = QString::fromUtf8(text);
    if (type == HardwareDeviceInfo)
        emit hardwareInfo(info);
    else
        emit firmwareInfo(info);
}

void ITessanSerialConnectionClient::doHandleSelfDiagnosticsValue(int value)
{
    emit selfDiagnosticsResult(quint16(value & 0xFFFF));
}

void ITessanSerialConnectionClient::doHandleImitatatorModeValue(int value)
{
    emit imitatorModeChanged(quint8(value & 0xFF));
}

void ITessanSerialConnectionClient::doHandleFakeTargetsModeValue(int value)
{
    emit fakeTargetsModeChanged(value != 0);
}

void ITessanSerialConnectionClient::doHandleFrequencyIdValue(int value)
{
    emit frequencyIndex(value);
}

void ITessanSerialConnectionClient::doHandleSensitivityValue(int value)
{
    emit radarSensitivity(value);
}

void ITessanSerialConnectionClient::doHandlePolygonUsageValue(int value)
{
    emit polygonUsage(quint8(value & 0xFF));
}

void ITessanSerialConnectionClient::doHandlePolygonTreatParamValue(quint8 id, quint8 param, int value)
{
    emit polygonTreatParam(id, param, quint8(value & 0xFF));
}

void ITessanSerialConnectionClient::doHandlePolygonSpeedParamValue(quint8 id, quint8 param, int value)
{
    // Fixed-point values become doubles through protocolToDouble, the inverse used when setting
    // them.
    emit polygonSpeedParam(id, param, protocolToDouble(value));
}

void ITessanSerialConnectionClient::doHandlePolygonPointParamValue(quint8 id, quint8 param, int value)
{
    emit polygonPointParam(id, param, protocolToDouble(value));
}

void ITessanSerialConnectionClient::doHandleCalibrationCommandValue(int value)
{
    emit calibrationCommand(value);
}

void ITessanSerialConnectionClient::doHandleCalibrationStateValue(int value)
{
    emit calibrationState(value);
}

void ITessanSerialConnectionClient::doHandleCalibrationLastParamValue(quint8 param, int value)
{
    emit calibrationLastParam(param, value);
}

void ITessanSerialConnectionClient::doHandleCalibrationCurrParamValue(quint8 param, int value)
{
    emit calibrationCurrParam(param, value);
}

void ITessanSerialConnectionClient::doHandleDebugVariableValue(quint8 id, int value)
{
    emit debugVariableValue(id, value);
}

void ITessanSerialConnectionClient::doHandleFreeCommandValue(quint8 paramType, quint8 action, quint8 paramNumber,
                                                             int value)
{
    emit freeCommandValue(paramType, action, paramNumber, value);
}
