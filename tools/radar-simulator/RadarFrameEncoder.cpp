/*
 * Packs road objects and counters into the 64-bit record values of one radar frame and joins the
 * serialized records. frameContent always writes synchronization, sensor control and object
 * control first, then one road object record per object on consecutive identifiers. Each object
 * value is built from six bit fields that rawField scales, offsets and saturates, so any double,
 * NaN included, yields a raw field that fits its width.
 */
#include "RadarFrameEncoder.h"

#include "CanRecord.h"

#include <cmath>

quint64 RadarFrameEncoder::rawField(double value, double scale, int offset, int bits)
{
    // Largest raw value of the field, for example 2047 for 11 bits.
    const qint64 maximum = (qint64(1) << bits) - 1;
    // NaN encodes as the bare offset, the field's zero, clamped in case the offset itself does not
    // fit.
    if (std::isnan(value))
        return quint64(qBound<qint64>(0, offset, maximum));
    // Example: a speed of -3.26 with scale 0.1 and offset 1024 gives round(-32.6) = -33, plus 1024
    // = 991.
    const double scaled = std::round(value / scale) + offset;
    // Saturating here also keeps negative doubles away from the unsigned conversion below.
    if (scaled <= 0.0)
        return 0;
    if (scaled >= double(maximum))
        return quint64(maximum);
    return quint64(scaled);
}

quint64 RadarFrameEncoder::roadObjectValue(quint8 id, double length, double ySpeed, double xSpeed,
                                           double yRange, double xRange)
{
    // Layout from the top: id 6 bits (58..63), length 8 (50..57), y speed 11 (39..49), x speed 11
    // (28..38), y range 14 (14..27), x range 14 (0..13), which fills all 64 bits.
    return (quint64(id & 0x3F) << 58)
        | (rawField(length, 0.2, 0, 8) << 50)
        | (rawField(ySpeed, 0.1, 1024, 11) << 39)
        | (rawField(xSpeed, 0.1, 1024, 11) << 28)
        | (rawField(yRange, 0.064, 8192, 14) << 14)
        | rawField(xRange, 0.064, 8192, 14);
}

quint64 RadarFrameEncoder::roadObjectValue(const RoadScene::Object &object)
{
    return roadObjectValue(object.id, object.length, object.ySpeed, object.xSpeed, object.yRange,
                           object.xRange);
}

quint64 RadarFrameEncoder::counterValue(quint32 counter)
{
    // The lower 32 bits stay zero.
    return quint64(counter) << 32;
}

QByteArray RadarFrameEncoder::frameContent(const RadarProtocol &protocol, quint32 cycleNumber,
                                           quint32 uptimeMs, const QVector<RoadScene::Object> &objects)
{
    QByteArray content;
    content.append(CanRecord(protocol.synchronizationCanId(), 0).serialize());
    content.append(CanRecord(protocol.sensorControlCanId(), counterValue(uptimeMs)).serialize());
    content.append(CanRecord(protocol.objectControlCanId(), counterValue(cycleNumber)).serialize());
    // One identifier per object slot; the identifier range limits a frame to 64 objects.
    const int slots = protocol.roadObjectCanIdMax() - protocol.roadObjectCanIdMin() + 1;
    // Objects beyond the available slots are left out of the frame.
    const int count = qMin(objects.size(), slots);
    for (int i = 0; i < count; ++i) {
        const quint16 id = quint16(protocol.roadObjectCanIdMin() + i);
        content.append(CanRecord(id, roadObjectValue(objects.at(i))).serialize());
    }
    return content;
}
