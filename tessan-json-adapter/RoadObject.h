#pragma once

#include <QDateTime>
#include <QtGlobal>

// One road object as decoded from the radar: speeds in m/s, ranges and length
// in metres, and the UTC time of the data message that last reported it.
struct RoadObject
{
    quint8 id = 0;
    double xSpeed = 0.0;
    double ySpeed = 0.0;
    double xRange = 0.0;
    double yRange = 0.0;
    double length = 0.0;
    QDateTime lastDetected;
};
