#pragma once

#include <QMap>
#include <QString>
#include <QtGlobal>

#include <limits>

// The radar's parameters, addressed by action code and parameter number: a table
// of known parameters with their defaults, plus free parameters that a client
// creates by writing an address the table does not know. Values are raw signed
// 32-bit numbers; fixed-point parameters hold value × 1 000 000. A copy of the
// table stands for the flash memory that survives a restart.
class RadarParameterStore
{
public:
    static constexpr quint8 s_actionGeneral = 0x00;
    static constexpr quint8 s_actionFrequency = 0x41;
    static constexpr quint8 s_actionPolygons = 0x46;
    static constexpr quint8 s_actionPolygonPoints = 0x47;
    static constexpr quint8 s_actionRestart = 0x81;
    static constexpr quint8 s_actionSaveToFlash = 0x88;
    static constexpr quint8 s_actionSensitivity = 0x94;
    static constexpr quint8 s_actionSelfDiagnostics = 0x96;
    static constexpr quint8 s_actionImitatorMode = 0x97;
    static constexpr quint8 s_actionCalibration = 0xFE;
    static constexpr quint8 s_actionDebugVariables = 0xFF;

    static constexpr quint8 s_numberDeviceInfo = 0x28;   // with s_actionGeneral
    static constexpr quint8 s_numberPosition = 0x2A;     // with s_actionGeneral
    static constexpr quint8 s_numberFakeTargets = 0x44;  // with s_actionGeneral
    static constexpr quint8 s_numberFrequency = 0x24;
    static constexpr quint8 s_numberSensitivity = 4;
    static constexpr quint8 s_numberPolygonUsage = 0;
    static constexpr quint8 s_numberPolygonReinit = 1;
    static constexpr quint8 s_numberCalibrationCommand = 0;
    static constexpr quint8 s_numberCalibrationState = 1;
    static constexpr quint8 s_numberCalibrationResetApply = 7;
    static constexpr quint8 s_numberCalibrationLastFirst = 8;
    static constexpr quint8 s_numberCalibrationCurrFirst = 16;
    static constexpr int s_calibrationParams = 5;
    static constexpr int s_polygons = 8;

    struct Parameter
    {
        QString name;
        qint32 value = 0;
        bool fixed = false;
        bool readOnly = false;
        qint32 minimum = std::numeric_limits<qint32>::min();
        qint32 maximum = std::numeric_limits<qint32>::max();
    };

    enum class WriteResult { Written, Created, ReadOnly, OutOfRange };

    RadarParameterStore();

    // Null when the address is neither a known nor a free parameter.
    const Parameter *find(quint8 action, quint8 number) const;
    // A name for logs, also for addresses that hold no parameter.
    QString name(quint8 action, quint8 number) const;

    // A client's write: respects read-only parameters and ranges; creates a free
    // parameter at an unknown address.
    WriteResult write(quint8 action, quint8 number, qint32 value, bool fixed);
    // The radar's own update of a known parameter, read-only ones included.
    void setValue(quint8 action, quint8 number, qint32 value);
    qint32 value(quint8 action, quint8 number) const;

    void saveToFlash();
    void restoreFromFlash();

private:
    static quint16 key(quint8 action, quint8 number) { return quint16((action << 8) | number); }
    void doDefine(quint8 action, quint8 number, const QString &name, qint32 value, bool fixed,
                  bool readOnly = false, qint32 minimum = std::numeric_limits<qint32>::min(),
                  qint32 maximum = std::numeric_limits<qint32>::max());

    QMap<quint16, Parameter> m_parameters;
    QMap<quint16, Parameter> m_flash;
};
