#pragma once

#include <QRandomGenerator>
#include <QVector>

// The road in front of the radar: a few lanes along the x axis (y across the
// road, both in metres from the radar), with vehicles moving at constant speed.
// Vehicles on the left lanes approach, those on the right lanes drive away; a
// vehicle that leaves the covered stretch re-enters at the start of its lane as
// a new vehicle with a new track id, speed and length.
class RoadScene
{
public:
    struct Object
    {
        quint8 id = 0;       // track id, 0 to 63
        int lane = 0;
        double xRange = 0.0; // m
        double yRange = 0.0; // m
        double xSpeed = 0.0; // m/s
        double ySpeed = 0.0; // m/s
        double length = 0.0; // m
    };

    static constexpr int s_maxObjects = 64;
    static constexpr double s_nearRange = 5.0;
    static constexpr double s_farRange = 250.0;

    // `count` is limited to 0 .. s_maxObjects; the same seed gives the same traffic.
    explicit RoadScene(int count, quint32 seed = 4711);

    // Moves every object by `seconds` of driving time.
    void advance(double seconds);

    const QVector<Object> &objects() const { return m_objects; }

    static double laneCentre(int lane);
    static bool laneApproaches(int lane);

private:
    // Gives `object` a new identity at a distance along its lane (`range`, the x axis).
    void doSpawn(Object *object, int lane, double range);
    quint8 doNextFreeId();

    QRandomGenerator m_random;
    QVector<Object> m_objects;
    quint8 m_nextId = 0;
};
