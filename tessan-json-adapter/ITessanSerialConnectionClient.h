/*
 * Declares a radar client for the radar's CAN-style protocol. It splits each data message into
 * acknowledge and CAN records and hands them to handlers, keeping per-identifier statistics that
 * it publishes through canMessageInfo. UDT response payloads are held in m_udtCache, and the
 * nested payload views read each response group's fields out of one 64-bit value. A protocol
 * variant derives from this class and supplies the message identifiers. The command slots all end
 * in doSendCommandMessage.
 */
#pragma once

#include "ITessanClient.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

// Declared by name only; the handlers take them by const reference, so their full definitions are
// needed only where the handlers are defined.
class AckMessage;
class CanMessage;

// The radar client that understands the radar's CAN-style messages: splits each
// data message into acknowledge and CAN records, decodes road objects, cycle
// number, uptime and the UDT parameter responses, keeps statistics per message
// identifier, and builds the radar commands. The message identifiers come from
// the protocol variant through the pure accessors.
class ITessanSerialConnectionClient : public ITessanClient
{
    Q_OBJECT
    Q_DISABLE_COPY(ITessanSerialConnectionClient)

public:
    // Statistics of one message identifier since the last reset.
    struct CanMsgInfo
    {
        // Messages counted for this identifier; starts at zero for a fresh entry.
        quint64 count = 0;
        // Bytes of a message with this identifier, in the form passed on with canMessageInfo.
        QByteArray serialized;
        // Defaults to the construction time, so an entry created by QMap's default insertion
        // carries a real time rather than a null QDateTime.
        QDateTime dateTime = QDateTime::currentDateTime();
    };

    // The eight data bytes of a UDT response as the number V (first transmitted
    // byte most significant); bits 0-15 are the key, the rest depends on it.
    class UdtPayload
    {
    public:
        UdtPayload() = default;
        explicit UdtPayload(quint64 value) : m_value(value) {}
        quint64 value() const { return m_value; }
        // With the first transmitted byte most significant, bits 0-15 are the last two of the
        // eight transmitted bytes.
        quint16 key() const { return quint16(bits(0, 16)); }

    protected:
        // Extracts width bits starting at bit first; for example, bits(32, 4) on
        // 0x0000000500000000 gives 5. width must stay below 64, because shifting a 64-bit one by
        // 64 is undefined; the callers shown use at most 32.
        quint64 bits(int first, int width) const { return (m_value >> first) & ((quint64(1) << width) - 1); }

    private:
        // A default-constructed payload reads as zero, so its key is 0.
        quint64 m_value = 0;
    };

    // Views of a payload for the response groups.
    class RadarSetup0UdtPayload : public UdtPayload
    {
    public:
        // Each view only reinterprets the same stored value; it adds accessors for its group's
        // fields and no state of its own.
        explicit RadarSetup0UdtPayload(const UdtPayload &payload) : UdtPayload(payload) {}
        double xOffset() const;
        double yOffset() const;
    };
    class RadarSetup1UdtPayload : public UdtPayload
    {
    public:
        explicit RadarSetup1UdtPayload(const UdtPayload &payload) : UdtPayload(payload) {}
        double azimuth() const;
        double altitude() const;
        double roll() const;
    };
    class RadarSetup2UdtPayload : public UdtPayload
    {
    public:
        explicit RadarSetup2UdtPayload(const UdtPayload &payload) : UdtPayload(payload) {}
        double height() const;
    };
    class ReadParam0UdtPayload : public UdtPayload
    {
    public:
        explicit ReadParam0UdtPayload(const UdtPayload &payload) : UdtPayload(payload) {}
    };
    class ReadParam1UdtPayload : public UdtPayload
    {
    public:
        explicit ReadParam1UdtPayload(const UdtPayload &payload) : UdtPayload(payload) {}
        // Read against the transmitted order, paramNumber is the first byte, type the second and
        // action the third, and validity is the low nibble of the fourth.
        quint8 validity() const { return quint8(bits(32, 4)); }
        quint8 action() const { return quint8(bits(40, 8)); }
        quint8 type() const { return quint8(bits(48, 8)); }
        quint8 paramNumber() const { return quint8(bits(56, 8)); }
    };
    class ReadParam2UdtPayload : public UdtPayload
    {
    public:
        explicit ReadParam2UdtPayload(const UdtPayload &payload) : UdtPayload(payload) {}
        // The upper 32 bits (the first four transmitted bytes) are cast through quint32 to qint32,
        // so they read as a two's-complement number; for example, 0xFFFFFFFE gives -2.
        qint32 paramValue() const { return qint32(quint32(bits(32, 32))); }
    };
    class RadarDevInfoUdtPayload : public UdtPayload
    {
    public:
        explicit RadarDevInfoUdtPayload(const UdtPayload &payload) : UdtPayload(payload) {}
        // The six characters of bits 16-63, least significant byte first.
        QByteArray characters() const;
    };

    // Tells doHandleDeviceInfoResponse whether the collected character payloads are hardware or
    // firmware information.
    enum DeviceInfoType {
        HardwareDeviceInfo = 0,
        FirmwareDeviceInfo = 1,
    };

    // Attempts for every radar command.
    static constexpr int s_commandRetries = 5;

    explicit ITessanSerialConnectionClient(QObject *parent = nullptr);
    ~ITessanSerialConnectionClient() override;

    // Identifiers that a derived protocol variant must supply; incoming CAN records and outgoing
    // commands are matched against these.
    virtual quint16 synchronizationCanId() const = 0;
    virtual quint16 sensorControlCanId() const = 0;
    virtual quint16 objectControlCanId() const = 0;
    // Road objects use a range of identifiers, bounded by these two values, rather than a single
    // identifier.
    virtual quint16 roadObjectCanIdMin() const = 0;
    virtual quint16 roadObjectCanIdMax() const = 0;
    virtual quint16 udtResponseCanId() const = 0;
    virtual quint16 radarSetupCanId() const = 0;
    virtual quint16 commandCanId() const = 0;
    // Returned by reference, so the derived class must keep the list alive for as long as the
    // client uses it.
    virtual const QList<quint16> &ackMessageCanIds() const = 0;

    // Command identifiers of parameterised commands; the low twelve bits name the kind.
    static int fullPolygonCmdId(int base, quint8 id, quint8 param);
    static int fullCalibrationCmdId(int base, quint8 param);
    static int fullDebugVariableCmdId(int base, quint8 id);
    // Unlike the other builders, this one takes no base and is formed only from the type, action
    // and parameter-number bytes.
    static int fullFreeCommandCmdId(quint8 paramType, quint8 action, quint8 paramNumber);

    // Parameter numbers of polygon and calibration parameters, and their inverses.
    static quint8 polygonParamNo(quint8 id, PolygonTreatParam param);
    static quint8 polygonParamNo(quint8 id, PolygonSpeedParam param);
    static quint8 polygonParamNo(quint8 id, PolygonPointParam param);
    static quint8 calibrationLastParamNo(quint8 param);
    static quint8 calibrationCurrParamNo(quint8 param);
    // These split a parameter number back into its parts through the reference arguments; the bool
    // reports whether the number belongs to that kind of parameter.
    static bool getPolygonTreatParam(quint8 no, quint8 &id, quint8 &param);
    static bool getPolygonSpeedParam(quint8 no, quint8 &id, quint8 &param);
    static bool getPolygonPointParam(quint8 no, quint8 &id, quint8 &param);
    static bool getCalibrationLastParam(quint8 no, quint8 &param);
    static bool getCalibrationCurrParam(quint8 no, quint8 &param);

    // Returns the map by value; QMap is implicitly shared, so the copy is cheap until either side
    // is modified.
    QMap<quint16, CanMsgInfo> canStats() const { return m_canStats; }
    quint32 lastCycleNumber() const { return m_lastCycleNumber; }

signals:
    // Carries one CanMsgInfo entry, unpacked into its fields, together with its identifier.
    void canMessageInfo(quint16 id, quint64 count, QByteArray serialized, QDateTime dateTime);

public slots:
    void resetStatistics() override;
    void sendCmdGetHardwareInfo() override;
    void sendCmdGetFirmwareInfo() override;
    void sendCmdSelfDiagnostics() override;
    void sendCmdSetImitatorMode(quint8 mode) override;
    void sendCmdGetImitatorMode() override;
    void sendCmdSetFakeTargetsMode(bool enabled) override;
    void sendCmdGetFakeTargetsMode() override;
    void sendCmdSaveToFlash() override;
    void sendCmdRestart() override;
    // The six values correspond to the three setup views: x and y offsets in group 0, azimuth,
    // altitude and roll in group 1, and height in group 2.
    void sendCmdSetPosition(double height, double xOffset, double yOffset, double azimuth, double altitude,
                            double roll) override;
    void sendCmdGetPosition() override;
    void sendCmdSetFrequencyIndex(int value) override;
    void sendCmdGetFrequencyIndex() override;
    void sendCmdSetRadarSensitivity(int value) override;
    void sendCmdGetRadarSensitivity() override;
    void sendCmdSetPolygonUsage(quint8 mask) override;
    void sendCmdGetPolygonUsage() override;
    void sendCmdSetPolygonTreatParam(quint8 id, quint8 param, quint8 value) override;
    void sendCmdGetPolygonTreatParam(quint8 id, quint8 param) override;
    void sendCmdSetPolygonSpeedParam(quint8 id, quint8 param, double value) override;
    void sendCmdGetPolygonSpeedParam(quint8 id, quint8 param) override;
    void sendCmdSetPolygonPointParam(quint8 id, quint8 param, double value) override;
    void sendCmdGetPolygonPointParam(quint8 id, quint8 param) override;
    void sendCmdReinitPolygons() override;
    void sendCmdSetCalibrationCommand(int command) override;
    void sendCmdGetCalibrationCommand() override;
    void sendCmdGetCalibrationState() override;
    void sendCmdSetCalibrationLastParam(quint8 param, int value) override;
    void sendCmdGetCalibrationLastParam(quint8 param) override;
    void sendCmdGetCalibrationCurrParam(quint8 param) override;
    void sendCmdResetCalibrationParams() override;
    void sendCmdApplyCalibrationParams() override;
    void sendCmdSetDebugVariableValue(quint8 id, int value) override;
    void sendCmdGetDebugVariableValue(quint8 id) override;
    void sendCmdFreeCommand(quint8 paramType, quint8 action, quint8 paramNumber, int paramValue) override;

protected:
    int doHandleRadarDataMessage(const QDateTime &dateTime, const QByteArray &data) override;
    void doHandleRadarCommandState(int command, CommandState state, int error) override;

private:
    bool doHandleCanMessage(const CanMessage &message, const QDateTime &dateTime);
    bool doHandleRoadObjectMessage(const CanMessage &message, const QDateTime &dateTime);
    bool doHandleSynchronizationMessage(const CanMessage &message, const QDateTime &dateTime);
    bool doHandleSensorControlMessage(const CanMessage &message, const QDateTime &dateTime);
    bool doHandleObjectControlMessage(const CanMessage &message, const QDateTime &dateTime);
    bool doHandleUdtResponseMessage(const CanMessage &message, const QDateTime &dateTime);
    bool doHandleAckMessage(const AckMessage &message, const QDateTime &dateTime);
    void doStatCanMessage(const CanMessage &message, const QDateTime &dateTime);
    void doEmitCanStats();

    // Takes the same type, action, parameter-number and 32-bit value fields that
    // ReadParam1UdtPayload and ReadParam2UdtPayload decode from responses, plus the command
    // identifier.
    void doSendCommandMessage(int command, quint8 paramType, quint8 action, quint8 paramNumber, int value);

    void doHandleCachedUdtData();
    // Needs all three setup groups at once, so their payloads must already have been collected,
    // which is what m_udtCache holds them for between messages.
    void doHandleRadarSetupResponse(const RadarSetup0UdtPayload &setup0, const RadarSetup1UdtPayload &setup1,
                                    const RadarSetup2UdtPayload &setup2);
    void doHandleReadParamResponse(const ReadParam0UdtPayload &param0, const ReadParam1UdtPayload &param1,
                                   const ReadParam2UdtPayload &param2);
    // Receives a list because each RadarDevInfoUdtPayload carries only six characters.
    void doHandleDeviceInfoResponse(const QList<RadarDevInfoUdtPayload> &payloads, DeviceInfoType type);

    void doHandleSelfDiagnosticsValue(int value);
    void doHandleImitatatorModeValue(int value);
    void doHandleFakeTargetsModeValue(int value);
    void doHandleFrequencyIdValue(int value);
    void doHandleSensitivityValue(int value);
    void doHandlePolygonUsageValue(int value);
    void doHandlePolygonTreatParamValue(quint8 id, quint8 param, int value);
    void doHandlePolygonSpeedParamValue(quint8 id, quint8 param, int value);
    void doHandlePolygonPointParamValue(quint8 id, quint8 param, int value);
    void doHandleCalibrationCommandValue(int value);
    void doHandleCalibrationStateValue(int value);
    void doHandleCalibrationLastParamValue(quint8 param, int value);
    void doHandleCalibrationCurrParamValue(quint8 param, int value);
    void doHandleDebugVariableValue(quint8 id, int value);
    void doHandleFreeCommandValue(quint8 paramType, quint8 action, quint8 paramNumber, int value);

    // Zero until a cycle number has been stored.
    quint32 m_lastCycleNumber = 0;
    // QMap holds at most one payload per 16-bit key, so storing a payload under an existing key
    // replaces the earlier one.
    QMap<quint16, UdtPayload> m_udtCache;
    // Kept sorted by identifier, since QMap orders its keys; canStats hands out a copy of this
    // map.
    QMap<quint16, CanMsgInfo> m_canStats;
};
