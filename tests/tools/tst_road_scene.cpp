/*
 * Checks RoadScene's traffic over 2000 steps of 0.066 s: the object count is capped, every object
 * stays inside the ranges and near its lane centre, keeps its lane, speed and length within
 * limits, has an id unique in that step, and a vehicle leaving the road is replaced at the start
 * of its lane.
 */
#include "RoadScene.h"

#include <QSet>
#include <QtTest>

class TestRoadScene : public QObject
{
    Q_OBJECT

private slots:
    void trafficStaysOnTheRoad_data();
    void trafficStaysOnTheRoad();
};

void TestRoadScene::trafficStaysOnTheRoad_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected");

    // The rows expect at most 64 objects, extra ones being dropped.
    QTest::newRow("default scene") << 4 << 4;
    QTest::newRow("empty road") << 0 << 0;
    QTest::newRow("every track id in use") << 64 << 64;
    QTest::newRow("more than the radar can track") << 100 << 64;
}

void TestRoadScene::trafficStaysOnTheRoad()
{
    QFETCH(int, count);
    QFETCH(int, expected);

    RoadScene scene(count);
    QCOMPARE(scene.objects().size(), expected);

    int reentries = 0;
    // Two minutes of traffic in radar cycles: every vehicle crosses the road at least once.
    for (int tick = 0; tick < 2000; ++tick) {
        // The previous step, compared index by index, so each object keeps its place in the list.
        const QVector<RoadScene::Object> before = scene.objects();
        scene.advance(0.066);
        QSet<int> ids;
        for (int i = 0; i < scene.objects().size(); ++i) {
            const RoadScene::Object &object = scene.objects().at(i);
            QVERIFY(object.xRange >= RoadScene::s_nearRange && object.xRange <= RoadScene::s_farRange);
            QVERIFY(qAbs(object.yRange - RoadScene::laneCentre(object.lane)) <= 0.3);
            QCOMPARE(object.lane, before.at(i).lane);
            QCOMPARE(object.xSpeed < 0, RoadScene::laneApproaches(object.lane));
            QVERIFY(qAbs(object.xSpeed) >= 19.0 && qAbs(object.xSpeed) <= 36.0);
            QVERIFY(object.length >= 3.8 && object.length <= 18.5);
            QVERIFY(object.id < RoadScene::s_maxObjects);
            ids.insert(object.id);
            const bool approaching = RoadScene::laneApproaches(object.lane);
            // Moving against its lane's direction only happens when a vehicle left the road and a
            // new one took its place.
            const bool wentBack = approaching ? object.xRange > before.at(i).xRange
                                              : object.xRange < before.at(i).xRange;
            if (wentBack) {
                // A new vehicle enters at the start of its lane, under a new track id while one is free.
                ++reentries;
                QCOMPARE(object.xRange, approaching ? RoadScene::s_farRange : RoadScene::s_nearRange);
                // A new track id is required only while some id is free; with all ids in use the
                // old one may return.
                if (expected < RoadScene::s_maxObjects)
                    QVERIFY(object.id != before.at(i).id);
            } else {
                QCOMPARE(object.id, before.at(i).id);
            }
        }
        // No id repeats within one step.
        QCOMPARE(ids.size(), expected);
    }
    // At least as many re-entries as objects in total, e.g. 4 for the default scene.
    QVERIFY(reentries >= expected);
}

QTEST_GUILESS_MAIN(TestRoadScene)
#include "tst_road_scene.moc"
