#include "RoadScene.h"

#include <algorithm>

namespace {

constexpr double s_laneWidth = 3.5;
constexpr int s_lanes = 4;

} // namespace

RoadScene::RoadScene(int count, quint32 seed)
    : m_random(seed)
{
    const int n = qBound(0, count, s_maxObjects);
    m_objects.resize(n);
    // Spread the vehicles over the lanes and along the road so the scene is full from the start.
    for (int i = 0; i < n; ++i) {
        const int lane = i % s_lanes;
        const double share = (i + 0.5) / n;
        doSpawn(&m_objects[i], lane, s_nearRange + share * (s_farRange - s_nearRange));
    }
}

double RoadScene::laneCentre(int lane)
{
    return (lane - (s_lanes - 1) / 2.0) * s_laneWidth;
}

bool RoadScene::laneApproaches(int lane)
{
    return lane < s_lanes / 2;
}

void RoadScene::advance(double seconds)
{
    if (seconds <= 0.0)
        return;
    for (Object &object : m_objects) {
        object.xRange += object.xSpeed * seconds;
        object.yRange += object.ySpeed * seconds;
        if (object.xRange < s_nearRange || object.xRange > s_farRange) {
            const double entry = laneApproaches(object.lane) ? s_farRange : s_nearRange;
            doSpawn(&object, object.lane, entry);
        }
    }
}

void RoadScene::doSpawn(Object *object, int lane, double range)
{
    // Mostly cars, some vans, a few lorries; lorries are slower.
    const int kind = m_random.bounded(10);
    double length = 0.0;
    double speed = 0.0;
    if (kind < 7) {
        length = 3.8 + m_random.bounded(1.4);
        speed = 22.0 + m_random.bounded(14.0);
    } else if (kind < 9) {
        length = 5.5 + m_random.bounded(1.5);
        speed = 20.0 + m_random.bounded(8.0);
    } else {
        length = 12.0 + m_random.bounded(6.5);
        speed = 19.0 + m_random.bounded(5.0);
    }
    object->length = 0.0; // frees its old track id
    object->id = doNextFreeId();
    object->lane = lane;
    // The radar looks along the road: x is the distance along it, y the offset across it.
    object->xRange = range;
    object->yRange = laneCentre(lane) + (m_random.bounded(0.6) - 0.3);
    object->xSpeed = laneApproaches(lane) ? -speed : speed;
    object->ySpeed = 0.0;
    object->length = length;
}

quint8 RoadScene::doNextFreeId()
{
    // Track ids are handed out round-robin, skipping those still on the road.
    for (int attempt = 0; attempt < s_maxObjects; ++attempt) {
        const quint8 candidate = m_nextId;
        m_nextId = quint8((m_nextId + 1) % s_maxObjects);
        const bool inUse = std::any_of(m_objects.cbegin(), m_objects.cend(),
                                       [candidate](const Object &o) { return o.id == candidate && o.length > 0.0; });
        if (!inUse)
            return candidate;
    }
    return m_nextId;
}
