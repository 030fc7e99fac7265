// What waits for the MQTT broker while it is away: bounded per kind, oldest out
// first, documents put back after a lost connection in front of newer ones.

#include "MqttOutbox.h"

#include <QtTest>

namespace {

// Documents named by kind and number: "S1" a STATE, "O2" OBJECTS, "R3" a result, "E4" an error.
MqttOutbox::Entry entry(const QString &name)
{
    // The kind is the position of the first letter in "SORE", so every name must start with S, O,
    // R or E.
    const QChar kind = name.at(0);
    const MqttOutbox::Kind kinds[] = {MqttOutbox::State, MqttOutbox::Objects, MqttOutbox::Result, MqttOutbox::Error};
    // The payload is the name itself, so the send order can be read back as text.
    return {kinds[QStringLiteral("SORE").indexOf(kind)], name.toUtf8()};
}

// "O1".."O<last>" and the like.
QStringList many(const char *kind, int first, int last)
{
    // For example, many("O", 3, 5) gives O3, O4 and O5.
    QStringList names;
    for (int i = first; i <= last; ++i)
        names << QStringLiteral("%1%2").arg(QLatin1String(kind)).arg(i);
    return names;
}

} // namespace

class TestMqttOutbox : public QObject
{
    Q_OBJECT

private slots:
    void bounds_data();
    void bounds();
};

void TestMqttOutbox::bounds_data()
{
    QTest::addColumn<QStringList>("pushed");
    QTest::addColumn<QStringList>("restored"); // put back after the pushes
    QTest::addColumn<QStringList>("waiting");  // in the order they will go out
    QTest::addColumn<int>("dropped");

    // Row sizes follow the class's own bounds, so they hold whatever the bounds are.
    const int objects = MqttOutbox::s_maxObjects;
    const int replies = MqttOutbox::s_maxReplies;

    QTest::newRow("within the bounds all wait in order")
        << QStringList{"S1", "O2", "R3", "E4", "O5"} << QStringList() << QStringList{"S1", "O2", "R3", "E4", "O5"} << 0;
    // A newer state replaces the older one: S1 is dropped, and S3 keeps its own place among the
    // frames.
    QTest::newRow("only the latest state waits, where it came")
        << QStringList{"S1", "O2", "S3", "O4"} << QStringList() << QStringList{"O2", "S3", "O4"} << 1;
    QTest::newRow("frames beyond the bound: the oldest go")
        << many("O", 1, objects + 2) << QStringList() << many("O", 3, objects + 2) << 2;
    // s_maxObjects + 10 frames are pushed, so the ten oldest frames go, while S1, R2 and E99 stay.
    QTest::newRow("a flood of frames pushes out neither state nor results")
        << QStringList{"S1", "R2"} + many("O", 3, objects + 12) + QStringList{"E99"} << QStringList()
        << QStringList{"S1", "R2"} + many("O", 13, objects + 12) + QStringList{"E99"} << 10;
    // s_maxReplies + 1 results and errors together exceed their shared bound by one, so the
    // oldest, R1, goes.
    QTest::newRow("results and errors share one bound")
        << many("R", 1, replies / 2 + 1) + many("E", replies / 2 + 2, replies + 1) << QStringList()
        << many("R", 2, replies / 2 + 1) + many("E", replies / 2 + 2, replies + 1) << 1;
    QTest::newRow("put back in front of the newer ones")
        << QStringList{"O5", "R6"} << QStringList{"S1", "O2", "R3"} << QStringList{"S1", "O2", "R3", "O5", "R6"} << 0;
    // The restored S1 is older than the waiting S4, so S1 is the state dropped.
    QTest::newRow("a state put back is older than the one waiting")
        << QStringList{"O3", "S4"} << QStringList{"S1", "O2"} << QStringList{"O2", "O3", "S4"} << 1;
    // The restored O1 and O2 sit ahead of O3 onward, and with s_maxObjects + 2 frames in all, they
    // are the two dropped.
    QTest::newRow("frames put back beyond the bound go first, being the oldest")
        << many("O", 3, objects + 2) << QStringList{"O1", "O2"} << many("O", 3, objects + 2) << 2;
}

void TestMqttOutbox::bounds()
{
    QFETCH(QStringList, pushed);
    QFETCH(QStringList, restored);
    QFETCH(QStringList, waiting);
    QFETCH(int, dropped);

    MqttOutbox outbox;
    int droppedCount = 0;
    for (const QString &name : pushed)
        droppedCount += outbox.push(entry(name));
    QList<MqttOutbox::Entry> putBack;
    for (const QString &name : restored)
        putBack << entry(name);
    // restore puts entries in front of the waiting ones and returns its own drop count.
    droppedCount += outbox.restore(putBack);

    QCOMPARE(droppedCount, dropped);
    QCOMPARE(outbox.size(), waiting.size());
    // Per-kind counts must match what is left, not what was pushed.
    QCOMPARE(outbox.count(MqttOutbox::State), int(waiting.filter(QRegularExpression("^S")).size()));
    QCOMPARE(outbox.count(MqttOutbox::Objects), int(waiting.filter(QRegularExpression("^O")).size()));
    QStringList order;
    while (!outbox.isEmpty())
        order << QString::fromUtf8(outbox.takeFirst().payload);
    QCOMPARE(order, waiting);
    // Emptied, it takes a full set again.
    for (const QString &name : many("O", 1, MqttOutbox::s_maxObjects))
        QCOMPARE(outbox.push(entry(name)), 0);
}

QTEST_GUILESS_MAIN(TestMqttOutbox)
#include "tst_mqtt_outbox.moc"
