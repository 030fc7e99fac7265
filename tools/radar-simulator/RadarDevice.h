#pragma once

#include "CanRecord.h"
#include "RadarParameterStore.h"
#include "RadarPosition.h"
#include "RadarProtocol.h"

#include <QByteArray>
#include <QObject>
#include <QVector>

// The simulated radar's settings and its answers to commands. It takes the
// records of one command packet and returns the content of the response packet:
// one acknowledge record per command and, for get commands, the answer group
// that carries the value. Besides the parameter table it keeps the mounting
// position, a calibration that runs for a few seconds, a flash copy of the
// settings and a restart during which it answers busy.
class RadarDevice : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(RadarDevice)

public:
    enum AckCode : quint8 {
        AckSuccess = 0,
        AckUnknownCommand = 1,   // unknown record identifier, parameter, value kind or setup part
        AckAccessDenied = 2,     // writing a read-only or reading a write-only parameter
        AckValueOutOfRange = 3,
        AckMalformedCommand = 4, // bytes that form no command record
        AckChecksumError = 5,    // the command packet's XOR byte was wrong
        AckBusy = 255,
    };

    static constexpr int s_restartDurationMs = 2000;
    static constexpr int s_calibrationDurationMs = 3000;
    static constexpr qint32 s_hardwareInfoRequest = 0x2000;
    static constexpr qint32 s_firmwareInfoRequest = 0x80;
    static constexpr qint32 s_positionRequest = 2;
    enum CalibrationState : qint32 { CalibrationIdle = 0, CalibrationRunning = 1, CalibrationFinished = 2 };

    explicit RadarDevice(const RadarProtocol &protocol, QObject *parent = nullptr);

    // Every Nth command packet is answered busy without being carried out; 0 never.
    void setBusyEvery(int count) { m_busyEvery = qMax(0, count); }
    // Every Nth command packet is refused with `code` without being carried out; 0 never.
    // Where busy and refusal fall on the same packet, busy wins.
    void setRefuseEvery(int count, quint8 code)
    {
        m_refuseEvery = qMax(0, count);
        m_refuseCode = code;
    }

    // Handles the records of a command packet whose XOR byte was right.
    QByteArray handleCommandMessage(const QByteArray &message);
    // The answer to a command packet whose XOR byte was wrong.
    QByteArray handleCorruptedCommand(quint8 expectedXor, quint8 receivedXor);

    // Lets `ms` milliseconds of device time pass (calibration, restart).
    void advance(int ms);

    bool isRestarting() const { return m_restartRemainingMs > 0; }
    const RadarParameterStore &parameters() const { return m_parameters; }
    const RadarPosition &position() const { return m_position; }
    static QByteArray hardwareText();
    static QByteArray firmwareText();

signals:
    // The radar accepted a restart command: it goes silent and starts again from zero.
    void restartStarted();
    void restartFinished();

private:
    struct Reply
    {
        quint8 code = AckSuccess;
        QVector<CanRecord> group;
        QString description;
    };

    Reply doHandleRecord(const CanRecord &record);
    Reply doHandleSetupRecord(const CanRecord &record);
    Reply doHandleCommandRecord(const CanRecord &record);
    Reply doHandleParameterRead(quint8 action, quint8 number);
    Reply doHandleParameterWrite(quint8 action, quint8 number, qint32 value, bool fixed);
    Reply doHandleDeviceInfo(bool read, qint32 value);
    Reply doHandleCalibrationResetApply(bool write, qint32 value);
    void doStartRestart();
    void doFinishCalibration();
    QByteArray doAck(quint8 code) const;
    void doLogReply(const Reply &reply) const;

    static QString ackText(quint8 code);
    static QString valueText(qint32 value, bool fixed);

    RadarProtocol m_protocol;
    RadarParameterStore m_parameters;
    RadarPosition m_position;
    RadarPosition m_flashPosition;
    int m_busyEvery = 0;
    int m_refuseEvery = 0;
    quint8 m_refuseCode = AckUnknownCommand;
    quint64 m_commandCount = 0;
    bool m_restartPending = false;
    int m_restartRemainingMs = 0;
    int m_calibrationRemainingMs = 0;
};
