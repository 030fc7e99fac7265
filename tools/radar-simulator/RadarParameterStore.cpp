/*
 * Builds the radar's parameter table and serves reads and writes on it. The constructor defines
 * each known address through doDefine, keyed by action in the high byte and number in the low
 * byte, and then copies the table into m_flash. write, setValue and value all work on the same
 * map; saveToFlash and restoreFromFlash copy the whole map one way or the other, so free
 * parameters created by writes are saved and restored with the rest.
 */
#include "RadarParameterStore.h"

namespace {

// The raw value of 1.0 in a fixed-point parameter.
constexpr qint32 s_fixedOne = 1000000;

} // namespace

RadarParameterStore::RadarParameterStore()
{
    // These two are limited to 0..255 and 0..1; parameters defined without a range accept any
    // qint32.
    doDefine(s_actionImitatorMode, 0, QStringLiteral("imitator mode"), 0, false, false, 0, 255);
    doDefine(s_actionGeneral, s_numberFakeTargets, QStringLiteral("fake targets mode"), 0, false, false, 0, 1);
    doDefine(s_actionFrequency, s_numberFrequency, QStringLiteral("frequency channel"), 0, false);
    doDefine(s_actionSensitivity, s_numberSensitivity, QStringLiteral("sensitivity"), 10, false);
    // Read-only: a client write is refused, only setValue changes it.
    doDefine(s_actionSelfDiagnostics, 0, QStringLiteral("self-diagnostics result"), 0, false, true);
    doDefine(s_actionPolygons, s_numberPolygonUsage, QStringLiteral("polygon usage"), 0, false, false, 0, 255);

    // Polygon parameter numbers: treat k of polygon p at p + 2 + 16k, speed limit k
    // (x min, x max, y min, y max) at p + 0x22 + 16k, corner coordinate k (x for
    // k < 8, y for k >= 8) at 8p + k, moved up by 0x78 for the y coordinates.
    static const qint32 speedDefaults[4] = {-100 * s_fixedOne, 100 * s_fixedOne, -100 * s_fixedOne,
                                            100 * s_fixedOne};
    for (int polygon = 0; polygon < s_polygons; ++polygon) {
        for (int k = 0; k < 2; ++k) {
            // Example: polygon 3, k 1 gives number 3 + 2 + 16 = 0x15.
            doDefine(s_actionPolygons, quint8(polygon + 2 + 16 * k),
                     QStringLiteral("polygon %1 treat parameter %2").arg(polygon).arg(k), 0, false, false, 0, 255);
        }
        for (int k = 0; k < 4; ++k) {
            // Example: polygon 3, k 2 gives 3 + 0x22 + 32 = 0x45; the speed numbers span
            // 0x22..0x59.
            doDefine(s_actionPolygons, quint8(polygon + 0x22 + 16 * k),
                     QStringLiteral("polygon %1 speed parameter %2").arg(polygon).arg(k), speedDefaults[k], true);
        }
        for (int k = 0; k < 16; ++k) {
            // x coordinates land on 0x00..0x3F and y coordinates on 0x80..0xBF; polygon 2, k 10
            // gives 16 + 10 + 0x78 = 0x9A.
            const int number = polygon * 8 + k + (k >= 8 ? 0x78 : 0);
            doDefine(s_actionPolygonPoints, quint8(number),
                     QStringLiteral("polygon %1 point parameter %2").arg(polygon).arg(k), 0, true);
        }
    }

    doDefine(s_actionCalibration, s_numberCalibrationCommand, QStringLiteral("calibration command"), 0, false);
    doDefine(s_actionCalibration, s_numberCalibrationState, QStringLiteral("calibration state"), 0, false, true);
    for (int k = 0; k < s_calibrationParams; ++k) {
        doDefine(s_actionCalibration, quint8(s_numberCalibrationLastFirst + k),
                 QStringLiteral("last calibration parameter %1").arg(k), 0, false);
        doDefine(s_actionCalibration, quint8(s_numberCalibrationCurrFirst + k),
                 QStringLiteral("current calibration parameter %1").arg(k), 0, false, true);
    }
    // Every number under the debug action is defined, so a write there never creates a free
    // parameter.
    for (int id = 0; id < 256; ++id)
        doDefine(s_actionDebugVariables, quint8(id), QStringLiteral("debug variable %1").arg(id), 0, false);

    // Flash starts out equal to the defaults.
    m_flash = m_parameters;
}

void RadarParameterStore::doDefine(quint8 action, quint8 number, const QString &name, qint32 value, bool fixed,
                                   bool readOnly, qint32 minimum, qint32 maximum)
{
    Parameter parameter;
    parameter.name = name;
    parameter.value = value;
    parameter.fixed = fixed;
    parameter.readOnly = readOnly;
    parameter.minimum = minimum;
    parameter.maximum = maximum;
    // An existing entry at the same address is replaced.
    m_parameters.insert(key(action, number), parameter);
}

const RadarParameterStore::Parameter *RadarParameterStore::find(quint8 action, quint8 number) const
{
    const auto it = m_parameters.constFind(key(action, number));
    return it == m_parameters.constEnd() ? nullptr : &it.value();
}

QString RadarParameterStore::name(quint8 action, quint8 number) const
{
    if (const Parameter *parameter = find(action, number))
        return parameter->name;
    return QStringLiteral("parameter (action 0x%1, number 0x%2)")
        .arg(uint(action), 2, 16, QLatin1Char('0'))
        .arg(uint(number), 2, 16, QLatin1Char('0'));
}

RadarParameterStore::WriteResult RadarParameterStore::write(quint8 action, quint8 number, qint32 value, bool fixed)
{
    const auto it = m_parameters.find(key(action, number));
    if (it == m_parameters.end()) {
        // A free parameter has no range and is writable; its name is the address text from name().
        doDefine(action, number, name(action, number), value, fixed);
        return WriteResult::Created;
    }
    // Read-only is checked before the range, so a read-only parameter never reports OutOfRange.
    if (it->readOnly)
        return WriteResult::ReadOnly;
    if (value < it->minimum || value > it->maximum)
        return WriteResult::OutOfRange;
    it->value = value;
    return WriteResult::Written;
}

void RadarParameterStore::setValue(quint8 action, quint8 number, qint32 value)
{
    const auto it = m_parameters.find(key(action, number));
    // Unknown addresses are ignored; setValue never creates a parameter.
    if (it != m_parameters.end())
        it->value = value;
}

qint32 RadarParameterStore::value(quint8 action, quint8 number) const
{
    const Parameter *parameter = find(action, number);
    // An unknown address reads as 0, like a stored 0; find tells the two apart.
    return parameter ? parameter->value : 0;
}

void RadarParameterStore::saveToFlash()
{
    m_flash = m_parameters;
}

void RadarParameterStore::restoreFromFlash()
{
    m_parameters = m_flash;
}
