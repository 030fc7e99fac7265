/*
 * Simulates the radar's command handling. A command packet is split into records, and each is
 * routed by identifier either to position setup or to a command decoded from its value. Each
 * record is answered with an acknowledgement followed by any response records. Parameters live in
 * a RadarParameterStore with a flash copy; a restart brings that copy back together with the saved
 * position. Restart and calibration are countdowns that only advance() moves forward, and busy or
 * refusal answers can be injected on every n-th command.
 */
#include "RadarDevice.h"
#include "log.h"

#include "UdtResponseEncoder.h"

namespace {

// What a finished calibration reports as its measured parameters.
constexpr qint32 s_calibrationResults[RadarParameterStore::s_calibrationParams] = {100, -50, 25, 0, 1};

bool isWriteType(quint8 type)
{
    // Types 0, 1, 4 and 5 write and 2 and 3 read; any other type is an unknown command.
    return type == 0 || type == 1 || type == 4 || type == 5;
}

bool isReadType(quint8 type)
{
    return type == 2 || type == 3;
}

} // namespace

RadarDevice::RadarDevice(const RadarProtocol &protocol, QObject *parent)
    : QObject(parent)
    , m_protocol(protocol)
{
}

QByteArray RadarDevice::hardwareText()
{
    return QByteArrayLiteral("RADAR-SIM HW rev.1");
}

QByteArray RadarDevice::firmwareText()
{
    // Cut to the byte count that one device information group carries.
    return QByteArray("RADAR-SIM FW " TESSAN_RELEASE).left(UdtResponseEncoder::s_deviceInfoBytes);
}

QByteArray RadarDevice::handleCommandMessage(const QByteArray &message)
{
    // Checked before counting, so commands answered during a restart do not move the busy and
    // refusal counters.
    if (isRestarting()) {
        logInfo(QStringLiteral("Command packet answered busy: the radar is restarting."));
        return doAck(AckBusy);
    }
    ++m_commandCount;
    // Busy wins when both settings divide the count: with busy every 3 and refuse every 2, command
    // 6 is busy and command 4 is refused.
    if (m_busyEvery > 0 && m_commandCount % quint64(m_busyEvery) == 0) {
        logInfo(QStringLiteral("Command packet %1 answered busy (one in every %2 commands).")
                    .arg(highlight(m_commandCount), highlight(m_busyEvery)));
        return doAck(AckBusy);
    }
    if (m_refuseEvery > 0 && m_commandCount % quint64(m_refuseEvery) == 0) {
        logInfo(QStringLiteral("Command packet %1 refused with code %2 (one in every %3 commands).")
                    .arg(highlight(m_commandCount), highlight(m_refuseCode), highlight(m_refuseEvery)));
        return doAck(m_refuseCode);
    }

    QByteArray content;
    if (message.isEmpty()) {
        Reply reply;
        reply.code = AckMalformedCommand;
        reply.description = QStringLiteral("empty command packet");
        doLogReply(reply);
        return doAck(reply.code);
    }
    // Each record gets its own acknowledgement followed by its response records, in packet order.
    int offset = 0;
    while (offset < message.size()) {
        CanRecord record;
        Reply reply;
        if (!CanRecord::extract(message, offset, &record)) {
            reply.code = AckMalformedCommand;
            reply.description = QStringLiteral("%1 bytes that form no record").arg(message.size() - offset);
            // A record that cannot be read ends the loop, since nothing after it can be framed;
            // one malformed acknowledgement covers the rest.
            offset = message.size();
        } else {
            offset += record.size();
            reply = doHandleRecord(record);
        }
        doLogReply(reply);
        content.append(doAck(reply.code));
        for (const CanRecord &answer : qAsConst(reply.group))
            content.append(answer.serialize());
    }
    // Deferred until every record is answered, so records after the restart command still see the
    // state from before the restart.
    if (m_restartPending) {
        m_restartPending = false;
        doStartRestart();
    }
    return content;
}

QByteArray RadarDevice::handleCorruptedCommand(quint8 expectedXor, quint8 receivedXor)
{
    Reply reply;
    reply.code = AckChecksumError;
    reply.description = QStringLiteral("packet with a wrong XOR byte (expected 0x%1, got 0x%2)")
                            .arg(uint(expectedXor), 2, 16, QLatin1Char('0'))
                            .arg(uint(receivedXor), 2, 16, QLatin1Char('0'));
    doLogReply(reply);
    return doAck(reply.code);
}

void RadarDevice::advance(int ms)
{
    if (ms <= 0)
        return;
    if (m_restartRemainingMs > 0) {
        m_restartRemainingMs -= ms;
        // Clamped to zero so restartFinished is emitted once and an overshoot leaves no negative
        // remainder.
        if (m_restartRemainingMs <= 0) {
            m_restartRemainingMs = 0;
            logInfo(QStringLiteral("Radar restart finished."));
            emit restartFinished();
        }
    }
    if (m_calibrationRemainingMs > 0) {
        m_calibrationRemainingMs -= ms;
        if (m_calibrationRemainingMs <= 0)
            doFinishCalibration();
    }
}

RadarDevice::Reply RadarDevice::doHandleRecord(const CanRecord &record)
{
    // Only the setup and command identifiers are handled, and both need all 8 data bytes; any
    // other identifier is an unknown command, whatever its length.
    if (record.id() == m_protocol.radarSetupCanId() || record.id() == m_protocol.commandCanId()) {
        if (record.length() != CanRecord::s_maxLength) {
            Reply reply;
            reply.code = AckMalformedCommand;
            reply.description = QStringLiteral("record 0x%1 with %2 data bytes")
                                    .arg(uint(record.id()), 3, 16, QLatin1Char('0'))
                                    .arg(record.length());
            return reply;
        }
        return record.id() == m_protocol.radarSetupCanId() ? doHandleSetupRecord(record)
                                                           : doHandleCommandRecord(record);
    }
    Reply reply;
    reply.code = AckUnknownCommand;
    reply.description = QStringLiteral("record with identifier 0x%1").arg(uint(record.id()), 3, 16, QLatin1Char('0'));
    return reply;
}

RadarDevice::Reply RadarDevice::doHandleSetupRecord(const CanRecord &record)
{
    Reply reply;
    // The top byte names the setup part and is used only in the text: part 0x10 shows as B, 0x20
    // as C.
    const quint8 part = quint8(record.value() >> 56);
    if (!m_position.applySetupMessage(record.value())) {
        reply.code = AckUnknownCommand;
        reply.description = QStringLiteral("position setup part 0x%1").arg(uint(part), 2, 16, QLatin1Char('0'));
        return reply;
    }
    reply.description = QStringLiteral("set position part %1, position now %2")
                            .arg(QChar(QLatin1Char('A').unicode() + part / 0x10))
                            .arg(m_position.toText());
    return reply;
}

RadarDevice::Reply RadarDevice::doHandleCommandRecord(const CanRecord &record)
{
    // Bits 63 to 32 hold the signed parameter value, 31 to 24 the action, 23 to 16 the type and 15
    // to 8 the number; the lowest byte is not used.
    const quint64 v = record.value();
    const qint32 value = qint32(quint32(v >> 32));
    const quint8 action = quint8(v >> 24);
    const quint8 type = quint8(v >> 16);
    const quint8 number = quint8(v >> 8);
    const bool write = isWriteType(type);
    const bool read = isReadType(type);

    Reply reply;
    if (!write && !read) {
        reply.code = AckUnknownCommand;
        reply.description = QStringLiteral("%1 with parameter type %2")
                                .arg(m_parameters.name(action, number))
                                .arg(type);
        return reply;
    }

    using Store = RadarParameterStore;
    // Save and restart are matched on action alone, whatever the number; reading either one is
    // access denied.
    if (action == Store::s_actionSaveToFlash || action == Store::s_actionRestart) {
        const bool save = action == Store::s_actionSaveToFlash;
        reply.description = save ? QStringLiteral("save settings to flash") : QStringLiteral("restart");
        if (!write) {
            reply.code = AckAccessDenied;
        } else if (save) {
            m_parameters.saveToFlash();
            // The position is saved beside the parameters, because doStartRestart restores both.
            m_flashPosition = m_position;
        } else {
            // Carried out once the packet is answered, as the radar acknowledges before it goes down.
            m_restartPending = true;
        }
        return reply;
    }
    if (action == Store::s_actionGeneral && number == Store::s_numberDeviceInfo)
        return doHandleDeviceInfo(read, value);
    if (action == Store::s_actionGeneral && number == Store::s_numberPosition) {
        reply.description = QStringLiteral("get position");
        // Any value other than s_positionRequest is out of range. The type is not checked here, so
        // a write type is answered the same way.
        if (value != s_positionRequest) {
            reply.code = AckValueOutOfRange;
            return reply;
        }
        reply.group = UdtResponseEncoder::positionGroup(m_protocol.udtResponseCanId(), m_position);
        reply.description += QStringLiteral(" (%1)").arg(m_position.toText());
        return reply;
    }
    if (action == Store::s_actionPolygons && number == Store::s_numberPolygonReinit) {
        // The polygons are rebuilt from their parameters; the parameters themselves stay.
        reply.description = QStringLiteral("re-initialise polygons");
        // Nothing changes: a valid request is only acknowledged.
        if (!write)
            reply.code = AckAccessDenied;
        else if (value != 1)
            reply.code = AckValueOutOfRange;
        return reply;
    }
    if (action == Store::s_actionCalibration && number == Store::s_numberCalibrationResetApply)
        return doHandleCalibrationResetApply(write, value);

    // For writes the low bit of the type is the fixed-point flag: types 1 and 5 carry fixed-point
    // values, 0 and 4 integers.
    return read ? doHandleParameterRead(action, number)
                : doHandleParameterWrite(action, number, value, (type & 1) != 0);
}

RadarDevice::Reply RadarDevice::doHandleParameterRead(quint8 action, quint8 number)
{
    Reply reply;
    const RadarParameterStore::Parameter *parameter = m_parameters.find(action, number);
    if (!parameter) {
        reply.code = AckUnknownCommand;
        reply.description = QStringLiteral("get %1").arg(m_parameters.name(action, number));
        return reply;
    }
    reply.description = QStringLiteral("get %1 (value %2)")
                            .arg(parameter->name, valueText(parameter->value, parameter->fixed));
    // The response encoding follows the stored parameter's flag, not the request's type.
    reply.group = UdtResponseEncoder::readParamGroup(
        m_protocol.udtResponseCanId(), action,
        parameter->fixed ? UdtResponseEncoder::FixedValue : UdtResponseEncoder::IntegerValue, number,
        parameter->value);
    return reply;
}

RadarDevice::Reply RadarDevice::doHandleParameterWrite(quint8 action, quint8 number, qint32 value, bool fixed)
{
    using Store = RadarParameterStore;
    const Store::Parameter *known = m_parameters.find(action, number);
    // The text shows the value as the known parameter would; a parameter the store does not know
    // yet uses the request's flag.
    const bool shownFixed = known ? known->fixed : fixed;
    Reply reply;
    reply.description = QStringLiteral("set %1 to %2")
                            .arg(m_parameters.name(action, number), valueText(value, shownFixed));
    // Only Created and Written go on; read-only and out-of-range writes return before the
    // calibration check below.
    switch (m_parameters.write(action, number, value, fixed)) {
    case Store::WriteResult::Created:
        reply.description += QStringLiteral(" (new free parameter)");
        break;
    case Store::WriteResult::Written:
        break;
    case Store::WriteResult::ReadOnly:
        reply.code = AckAccessDenied;
        return reply;
    case Store::WriteResult::OutOfRange:
        reply.code = AckValueOutOfRange;
        reply.description += QStringLiteral(" (allowed %1 to %2)")
                                 .arg(valueText(known->minimum, shownFixed), valueText(known->maximum, shownFixed));
        return reply;
    }

    if (action == Store::s_actionCalibration && number == Store::s_numberCalibrationCommand) {
        // Any command other than 0 starts a calibration; 0 stops it.
        m_calibrationRemainingMs = value != 0 ? s_calibrationDurationMs : 0;
        m_parameters.setValue(action, Store::s_numberCalibrationState,
                              value != 0 ? CalibrationRunning : CalibrationIdle);
    }
    return reply;
}

RadarDevice::Reply RadarDevice::doHandleDeviceInfo(bool read, qint32 value)
{
    Reply reply;
    reply.description = QStringLiteral("get device information (request %1)").arg(value);
    // Device information can only be read; the value selects the hardware or the firmware text.
    if (!read) {
        reply.code = AckAccessDenied;
        return reply;
    }
    if (value == s_hardwareInfoRequest) {
        reply.description = QStringLiteral("get hardware information (\"%1\")").arg(QString::fromUtf8(hardwareText()));
        reply.group = UdtResponseEncoder::deviceInfoGroup(m_protocol.udtResponseCanId(),
                                                          UdtResponseEncoder::s_hardwareInfoFirstKey, hardwareText());
    } else if (value == s_firmwareInfoRequest) {
        reply.description = QStringLiteral("get firmware information (\"%1\")").arg(QString::fromUtf8(firmwareText()));
        reply.group = UdtResponseEncoder::deviceInfoGroup(m_protocol.udtResponseCanId(),
                                                          UdtResponseEncoder::s_firmwareInfoFirstKey, firmwareText());
    } else {
        reply.code = AckValueOutOfRange;
    }
    return reply;
}

RadarDevice::Reply RadarDevice::doHandleCalibrationResetApply(bool write, qint32 value)
{
    using Store = RadarParameterStore;
    Reply reply;
    // Chosen before validation, so any value other than 1 is described as a reset, even one that
    // is then refused.
    reply.description = value == 1 ? QStringLiteral("apply calibration parameters")
                                   : QStringLiteral("reset calibration parameters");
    if (!write) {
        reply.code = AckAccessDenied;
        return reply;
    }
    if (value != 0 && value != 1) {
        reply.code = AckValueOutOfRange;
        return reply;
    }
    // Apply copies each current calibration value into the matching entry of the Last range; reset
    // zeroes the current values and leaves the Last range as it is.
    for (int k = 0; k < Store::s_calibrationParams; ++k) {
        const quint8 current = quint8(Store::s_numberCalibrationCurrFirst + k);
        if (value == 1) {
            m_parameters.setValue(Store::s_actionCalibration, quint8(Store::s_numberCalibrationLastFirst + k),
                                  m_parameters.value(Store::s_actionCalibration, current));
        } else {
            m_parameters.setValue(Store::s_actionCalibration, current, 0);
        }
    }
    return reply;
}

void RadarDevice::doStartRestart()
{
    // Unsaved settings are lost, as on the real device.
    m_parameters.restoreFromFlash();
    // A running calibration does not survive the restart; its countdown and state are cleared
    // along with the unsaved settings.
    m_position = m_flashPosition;
    m_calibrationRemainingMs = 0;
    m_parameters.setValue(RadarParameterStore::s_actionCalibration, RadarParameterStore::s_numberCalibrationState,
                          CalibrationIdle);
    // advance() moves this countdown, and restartFinished follows once it reaches zero.
    m_restartRemainingMs = s_restartDurationMs;
    emit restartStarted();
}

void RadarDevice::doFinishCalibration()
{
    using Store = RadarParameterStore;
    m_calibrationRemainingMs = 0;
    // Each current calibration entry receives its value from s_calibrationResults, and then the
    // state becomes finished.
    for (int k = 0; k < Store::s_calibrationParams; ++k) {
        m_parameters.setValue(Store::s_actionCalibration, quint8(Store::s_numberCalibrationCurrFirst + k),
                              s_calibrationResults[k]);
    }
    m_parameters.setValue(Store::s_actionCalibration, Store::s_numberCalibrationState, CalibrationFinished);
    logInfo(QStringLiteral("Calibration finished."));
}

QByteArray RadarDevice::doAck(quint8 code) const
{
    // An acknowledgement is four bytes: the acknowledgement identifier with its high byte first, a
    // zero byte, then the code. Identifier 0x1A2 with code 3 gives 01 A2 00 03.
    const quint16 id = m_protocol.ackMessageCanId();
    QByteArray ack;
    ack.append(char(id >> 8));
    ack.append(char(id & 0xFF));
    ack.append('\0');
    ack.append(char(code));
    return ack;
}

void RadarDevice::doLogReply(const Reply &reply) const
{
    if (reply.code == AckSuccess) {
        logInfo(QStringLiteral("Command %1: done.").arg(highlight(reply.description)));
        return;
    }
    logWarning(QStringLiteral("Command %1 refused with code %2 (%3).")
                   .arg(highlight(reply.description), highlight(reply.code), ackText(reply.code)));
}

QString RadarDevice::ackText(quint8 code)
{
    switch (code) {
    case AckSuccess: return QStringLiteral("done");
    case AckUnknownCommand: return QStringLiteral("unknown command");
    case AckAccessDenied: return QStringLiteral("access denied");
    case AckValueOutOfRange: return QStringLiteral("value out of range");
    case AckMalformedCommand: return QStringLiteral("malformed command");
    case AckChecksumError: return QStringLiteral("checksum error");
    case AckBusy: return QStringLiteral("busy");
    // Codes outside the known set read as plain error.
    default: return QStringLiteral("error");
    }
}

QString RadarDevice::valueText(qint32 value, bool fixed)
{
    if (!fixed)
        return QString::number(value);
    // Fixed-point values are millionths, so 1500000 prints as 1.5, 2000000 as 2 and -500 as
    // -0.0005.
    QString text = QString::number(value / 1e6, 'f', 6);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    // The dot is removed too when no decimals remain, so whole numbers print without one.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}
