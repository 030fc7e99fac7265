#pragma once

#include "RadarProtocol.h"
#include "RoadScene.h"

#include <QByteArray>
#include <QVector>

// Builds the records of one radar frame: synchronization, sensor control (uptime),
// object control (cycle number) and one road object record per object. Values are
// encoded into the bit fields of the record's 64-bit value; a value outside a
// field's range is saturated to the nearest end of the range.
class RadarFrameEncoder
{
public:
    // Raw field value for `value`: value / scale rounded half away from zero, plus
    // `offset`, saturated to 0 .. 2^bits - 1.
    static quint64 rawField(double value, double scale, int offset, int bits);

    static quint64 roadObjectValue(quint8 id, double length, double ySpeed, double xSpeed,
                                   double yRange, double xRange);
    static quint64 roadObjectValue(const RoadScene::Object &object);
    // Sensor control (uptime in ms) and object control (cycle number) carry their
    // number in the upper 32 bits.
    static quint64 counterValue(quint32 counter);

    static QByteArray frameContent(const RadarProtocol &protocol, quint32 cycleNumber, quint32 uptimeMs,
                                   const QVector<RoadScene::Object> &objects);
};
