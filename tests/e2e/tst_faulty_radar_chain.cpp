// The whole chain against a seeded radar with faults on its line: garbage
// before packets, packets in pieces, data packets with a wrong XOR byte and
// commands answered busy. One chain per protocol version (the first argument)
// serves every check, in the order declared: the later ones disturb it (a
// protocol change, silence, a restart).

#include "ITessanClient.h"
#include "ProgramChain.h"
#include "RadarDevice.h"
#include "RadarSimulator.h"
#include "RoadScene.h"
#include "WsTestClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

// Drives one program chain through a fixed sequence of checks against a seeded radar simulator
// that injects faults on the line. The seeded settings here go both to the simulator's command
// line in initTestCase and to SceneTimeline, so the test can rebuild each cycle's road scene
// locally and compare it with the OBJECTS frames the listener collected. doDataFrames reduces the
// listener's documents to one index per data packet. The comparison, XOR, protocol, silence and
// restart checks all build on those indexes. The slots share m_chain and m_timeline, and each one
// starts from whatever state the earlier ones left.
constexpr quint32 s_seed = 20240611;
constexpr int s_objects = 6;
constexpr int s_intervalMs = 66;
// Fault periods passed to the simulator as --garbage-every, --split-every, --corrupt-every and
// --busy-every. busyAnswerRetried depends on the busy period of 2 to see exactly one busy answer
// per command.
constexpr int s_garbageEvery = 3;
constexpr int s_splitEvery = 4;
constexpr int s_corruptEvery = 7;
constexpr int s_busyEvery = 2;

// Generous limits: the chain may run in a sanitizer build on a loaded machine.
constexpr int s_workingTimeoutMs = 60000;
// Wait limits for QTRY checks: one for a document to appear, and a longer one for a command
// result, which may need a second attempt after a busy answer.
constexpr int s_documentTimeoutMs = 15000;
constexpr int s_resultTimeoutMs = 30000;

// Resolution of the radar's road object fields on the wire.
constexpr double s_rangeStep = 0.064;
constexpr double s_speedStep = 0.1;
constexpr double s_lengthStep = 0.2;

// Name shared by data frames and by the frames that command responses produce; isDataFrame tells
// them apart.
const QString s_objectsName = QStringLiteral("OBJECTS");

qint64 cycleOf(const QJsonObject &frame)
{
    return qint64(frame.value(QStringLiteral("cycle_id")).toDouble(-1));
}

// The rows that the frame's own data message reported; the others are objects
// of earlier messages that the adapter still keeps.
QVector<QJsonObject> freshRows(const QJsonObject &frame)
{
    // A row counts as fresh only when its time string equals the frame's frame_time exactly. A
    // frame without rows_data gives an empty array, so it has no fresh rows.
    QVector<QJsonObject> rows;
    const QString frameTime = frame.value(QStringLiteral("frame_time")).toString();
    const QJsonArray all = frame.value(QStringLiteral("rows_data")).toArray();
    for (const QJsonValue &value : all) {
        if (value.toObject().value(QStringLiteral("time")).toString() == frameTime)
            rows.append(value.toObject());
    }
    return rows;
}

// A frame of a radar data packet; a command response makes a frame without fresh rows.
bool isDataFrame(const QJsonObject &document)
{
    // Needs both the OBJECTS name and at least one fresh row. A response frame repeats kept
    // objects under a newer time, so it fails the second test.
    return DocumentListener::named(s_objectsName)(document) && !freshRows(document).isEmpty();
}

// Compact JSON text serves both to compare documents in QCOMPARE and to print them in failure
// messages. QJsonObject keeps its keys sorted, so equal contents give equal strings.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The reply a client command is expected to produce: its name, count 1 and a single data entry
// with the result flag and the radar's sensor_id.
QJsonObject resultDocument(const QString &name, bool result, const QString &sensorId)
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("count"), 1},
                       {QStringLiteral("data"), QJsonArray{QJsonObject{{QStringLiteral("result"), result},
                                                                       {QStringLiteral("sensor_id"), sensorId}}}}};
}

// True when every one of `lines` occurs in `text`, in this order.
bool containsInOrder(const QString &text, const QStringList &lines)
{
    // Each search starts just past the previous match, so matches cannot overlap. For example,
    // lines A and B in "B A B" match at 2 and then 4. An empty list returns true.
    int from = 0;
    for (const QString &line : lines) {
        from = text.indexOf(line, from);
        if (from < 0)
            return false;
        from += line.size();
    }
    return true;
}

// The simulator's road scene as the data packet of any cycle carried it: a
// seeded run moves the scene by one period per tick and sends it as that tick's cycle.
class SceneTimeline
{
public:
    // Starts at cycle 0 with the simulator's initial scene for the same settings.
    explicit SceneTimeline(const RadarSimulator::Settings &settings)
        : m_settings(settings)
        , m_scene(RadarSimulator::initialScene(settings))
    {
    }

    // Replays the scene forward from the cycle it last reached, so cycles read in rising order
    // cost one advance per step; going from cycle 10 to 13 advances three times by 0.066 s. Asking
    // for an earlier cycle, as after a radar restart, rebuilds the initial scene and replays from
    // 0.
    const QVector<RoadScene::Object> &objectsOfCycle(qint64 cycle)
    {
        if (cycle < m_cycle) {
            m_scene = RadarSimulator::initialScene(m_settings);
            m_cycle = 0;
        }
        // One period per cycle: 66 ms becomes 0.066 s of scene time.
        for (; m_cycle < cycle; ++m_cycle)
            m_scene.advance(m_settings.intervalMs / 1000.0);
        return m_scene.objects();
    }

private:
    // Kept so the initial scene can be rebuilt when a lower cycle is asked for.
    RadarSimulator::Settings m_settings;
    RoadScene m_scene;
    // The cycle that m_scene currently shows.
    qint64 m_cycle = 0;
};

// Must match the seed, count and interval given to the simulator in initTestCase, or the replayed
// scene would differ from the radar's.
RadarSimulator::Settings sceneSettings()
{
    RadarSimulator::Settings settings;
    settings.seeded = true;
    settings.seed = s_seed;
    settings.objectCount = s_objects;
    settings.intervalMs = s_intervalMs;
    return settings;
}

// Empty when the fresh rows of `frame` are the scene's objects within the wire's resolution.
QString compareWithScene(const QJsonObject &frame, const QVector<RoadScene::Object> &objects)
{
    // Rows are keyed by obj_id. A row without one gets key -1, and a repeated id keeps the last
    // row, since QHash::insert replaces.
    QHash<int, QJsonObject> rows;
    for (const QJsonObject &row : freshRows(frame))
        rows.insert(row.value(QStringLiteral("obj_id")).toInt(-1), row);
    // Several data messages in one chunk from the line share a time, so older
    // objects may look fresh too; every object of this cycle must be there all the same.
    if (rows.size() < objects.size())
        return QStringLiteral("%1 fresh rows for %2 objects").arg(rows.size()).arg(objects.size());
    for (const RoadScene::Object &object : objects) {
        if (!rows.contains(object.id))
            return QStringLiteral("no row for object %1").arg(object.id);
        const QJsonObject row = rows.value(object.id);
        // Direction of travel in degrees from the two speed components; speeds (10, 0) give 0 and
        // (0, 5) give 90.
        const double heading = qRadiansToDegrees(std::atan2(object.ySpeed, object.xSpeed));
        // The fields checked per object, with the expected value and the allowed deviation.
        // obj_speed is in km/h, so both its value and its tolerance are the m/s figures times 3.6.
        const struct
        {
            const char *key;
            double expected;
            double tolerance;
        } fields[] = {
            {"point_x", object.xRange, s_rangeStep / 2},
            {"point_y", object.yRange, s_rangeStep / 2},
            {"obj_speed_mps", object.xSpeed, s_speedStep / 2},
            {"obj_speed", object.xSpeed * 3.6, s_speedStep / 2 * 3.6},
            {"obj_length", object.length, s_lengthStep / 2},
            // Quantised speeds turn a road vehicle's direction by far less than a degree.
            {"heading", heading, 0.5},
        };
        for (const auto &field : fields) {
            // A missing field becomes NaN. Every comparison with NaN is false, so the negated test
            // below reports it as a mismatch.
            const double value = row.value(QLatin1String(field.key)).toDouble(qQNaN());
            // The 1e-9 lets a value that sits exactly half a step away pass despite floating-point
            // rounding.
            if (!(std::abs(value - field.expected) <= field.tolerance + 1e-9)) {
                return QStringLiteral("object %1: %2 is %3, expected %4")
                    .arg(object.id)
                    .arg(QLatin1String(field.key))
                    .arg(value, 0, 'f', 4)
                    .arg(field.expected, 0, 'f', 4);
            }
        }
    }
    // An empty string means every object matched.
    return QString();
}

} // namespace

// Holds the chain started in initTestCase and the scene timeline that every slot uses; it is
// constructed with the protocol version the chain speaks.
class TestFaultyRadarChain : public QObject
{
    Q_OBJECT

public:
    // The timeline gets the same seeded settings as the simulator.
    explicit TestFaultyRadarChain(ProgramChain::Protocol protocol)
        : m_protocol(protocol)
        , m_timeline(sceneSettings())
    {
    }

private slots:
    void initTestCase();
    void workingStateNamesTheHardware();
    void objectsAreTheScenesObjects();
    void faultyPacketsLoseOnlyTheirCycles();
    // Supplies the rows for commandsConfirmed, which runs once per row against the same chain,
    // with cleanup after each row.
    void commandsConfirmed_data();
    void commandsConfirmed();
    void busyAnswerRetried();
    void protocolChangeAtRunTime();
    void silentRadarGoesOfflineAndReturns();
    void restartedRadarCountsAgain();
    void cleanup();
    void cleanupTestCase();

private:
    // Valid only after initTestCase has created m_chain.
    DocumentListener &listener() { return m_chain->listener(); }
    // Compares every data frame from document `from` on with the scene; empty when all match.
    QString doCompareFramesWithScene(int from, int *checked);
    // Indexes of the frames of data packets from document `from` on, one per packet.
    QVector<int> doDataFrames(int from = 0) const;
    // Index of the last data packet's frame, or -1 when there is none yet.
    int doLastDataFrame() const;

    ProgramChain::Protocol m_protocol;
    std::unique_ptr<ProgramChain> m_chain;
    SceneTimeline m_timeline;
    // Text the simulated radar reports as its hardware; working-state and result documents must
    // carry it as sensor_id.
    const QString m_hardware = QString::fromLatin1(RadarDevice::hardwareText());
};

// Replays the timeline to each packet's cycle_id and compares the frame with it, stopping at the
// first mismatch, so *checked counts only the frames that matched before it. Frames come in
// listener order, so rising cycles keep the replay cheap.
QString TestFaultyRadarChain::doCompareFramesWithScene(int from, int *checked)
{
    *checked = 0;
    const QVector<int> frames = doDataFrames(from);
    for (int index : frames) {
        const QJsonObject frame = listener().at(index).object;
        const QString mismatch = compareWithScene(frame, m_timeline.objectsOfCycle(cycleOf(frame)));
        if (!mismatch.isEmpty())
            return QStringLiteral("cycle %1: %2 in %3").arg(cycleOf(frame)).arg(mismatch, compact(frame));
        ++*checked;
    }
    return QString();
}

QVector<int> TestFaultyRadarChain::doDataFrames(int from) const
{
    const DocumentListener &documents = m_chain->listener();
    QVector<int> frames;
    // findAll yields indexes in listener order from `from` on.
    for (int index : documents.findAll(isDataFrame, from)) {
        // A response that came in one chunk with the data packet before it repeats its cycle and time.
        const QJsonObject frame = documents.at(index).object;
        // Only the frame kept last is compared with, so a repeat is dropped only when no other
        // data frame lies between them.
        if (!frames.isEmpty()) {
            const QJsonObject previous = documents.at(frames.constLast()).object;
            if (cycleOf(previous) == cycleOf(frame)
                && previous.value(QStringLiteral("frame_time")) == frame.value(QStringLiteral("frame_time"))) {
                continue;
            }
        }
        frames.append(index);
    }
    return frames;
}

int TestFaultyRadarChain::doLastDataFrame() const
{
    // Scans every document from the start each time, so the cost grows with the run.
    const QVector<int> frames = doDataFrames();
    return frames.isEmpty() ? -1 : frames.constLast();
}

void TestFaultyRadarChain::initTestCase()
{
    // A fresh chain for this protocol; every later slot reuses it.
    m_chain = std::make_unique<ProgramChain>(m_protocol);
    const QStringList faults{
        QStringLiteral("--seed"), QString::number(s_seed),
        QStringLiteral("-n"), QString::number(s_objects),
        QStringLiteral("-i"), QString::number(s_intervalMs),
        QStringLiteral("--garbage-every"), QString::number(s_garbageEvery),
        QStringLiteral("--split-every"), QString::number(s_splitEvery),
        QStringLiteral("--corrupt-every"), QString::number(s_corruptEvery),
        QStringLiteral("--busy-every"), QString::number(s_busyEvery),
    };
    // If start fails, the slot returns here before the guard below exists, reporting the chain's
    // failure text instead of its logs.
    QVERIFY2(m_chain->start(faults), qPrintable(m_chain->failure()));
    // No cleanup() follows a failed initTestCase.
    const auto printLogsOnFailure = qScopeGuard([this] {
        if (QTest::currentTestFailed())
            m_chain->printLogs();
    });
    // Waits until some STATE document reports code 2, the working state, before any check runs.
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::state(2)) >= 0, s_workingTimeoutMs);
}

void TestFaultyRadarChain::workingStateNamesTheHardware()
{
    // The adapter asks for the hardware once the radar works; the next state report names it.
    const auto namesHardware = [this](const QJsonObject &document) {
        // Only a working-state report that already carries the hardware name counts.
        return DocumentListener::state(2)(document)
               && document.value(QStringLiteral("sensor_id")).toString() == m_hardware;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(namesHardware) >= 0, s_documentTimeoutMs);
    // QTRY only evaluates its condition, so the index is looked up again once it holds.
    const QJsonObject state = listener().at(listener().find(namesHardware)).object;
    // state_time must parse as ISO 8601 with milliseconds.
    QVERIFY2(QDateTime::fromString(state.value(QStringLiteral("state_time")).toString(), Qt::ISODateWithMs).isValid(),
             qPrintable(compact(state)));

    // Offline until the radar was found, then working: never unsupported or busy.
    for (int index : listener().findAll(DocumentListener::named(QStringLiteral("STATE")))) {
        const QJsonObject document = listener().at(index).object;
        // The default -2 makes a missing state_code fail; only 0 and 2 are accepted.
        QVERIFY2(QList<int>({0, 2}).contains(document.value(QStringLiteral("state_code")).toInt(-2)),
                 qPrintable(compact(document)));
    }
}

void TestFaultyRadarChain::objectsAreTheScenesObjects()
{
    // Waits for 40 distinct packets, then checks all of them from the very first document.
    constexpr int frames = 40;
    QTRY_VERIFY_WITH_TIMEOUT(doDataFrames().size() >= frames, s_documentTimeoutMs);
    int checked = 0;
    const QString mismatch = doCompareFramesWithScene(0, &checked);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(checked >= frames);
}

void TestFaultyRadarChain::faultyPacketsLoseOnlyTheirCycles()
{
    // The simulator names the cycles it sent with a wrong XOR byte.
    const auto corruptedCycles = [this] {
        QSet<qint64> cycles;
        static const QRegularExpression line(QStringLiteral("Data packet of cycle (\\d+) sent with a wrong XOR byte"));
        QRegularExpressionMatchIterator it = line.globalMatch(m_chain->simulator().standardOutput());
        while (it.hasNext())
            cycles.insert(it.next().captured(1).toLongLong());
        return cycles;
    };
    const auto seenCycles = [this] {
        QVector<qint64> cycles;
        for (int index : doDataFrames())
            cycles.append(cycleOf(listener().at(index).object));
        return cycles;
    };
    const auto corruptedSeen = [&] {
        const QVector<qint64> seen = seenCycles();
        int count = 0;
        for (qint64 cycle : corruptedCycles())
            count += !seen.isEmpty() && cycle > seen.constFirst() && cycle < seen.constLast() ? 1 : 0;
        return count;
    };
    // At least three lost cycles inside the range make the check below meaningful.
    QTRY_VERIFY_WITH_TIMEOUT(corruptedSeen() >= 3, s_documentTimeoutMs);

    const QVector<qint64> seen = seenCycles();
    const QSet<qint64> corrupted = corruptedCycles();
    // Packets must reach the listener in strictly rising cycle order, with no repeats left after
    // doDataFrames.
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY2(seen.at(i) > seen.at(i - 1),
                 qPrintable(QStringLiteral("cycle %1 after %2").arg(seen.at(i)).arg(seen.at(i - 1))));
    QSet<qint64> seenSet;
    for (qint64 cycle : seen)
        seenSet.insert(cycle);
    // For each cycle in the seen range, != acts as exclusive or: a cycle must be present exactly
    // when it was not corrupted. For example, a corrupted cycle 14 must be missing, while an
    // intact cycle 15 must be seen.
    for (qint64 cycle = seen.constFirst(); cycle <= seen.constLast(); ++cycle) {
        const bool wrongXor = corrupted.contains(cycle);
        QVERIFY2(seenSet.contains(cycle) != wrongXor,
                 qPrintable(QStringLiteral("the frame of cycle %1 %2")
                                .arg(cycle)
                                .arg(wrongXor ? QStringLiteral("had a wrong XOR byte but reached the listener")
                                              : QStringLiteral("was sent intact but never reached the listener"))));
    }
    // Each corrupted cycle inside the seen range must have left at least one "Wrong XOR byte" line
    // in tessan-server's output.
    QVERIFY(m_chain->tessan().allOutput().count(QStringLiteral("Wrong XOR byte")) >= corruptedSeen());
}

void TestFaultyRadarChain::commandsConfirmed_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("parameters");
    // What the simulated radar logs when it carries the command out, in this order.
    QTest::addColumn<QStringList>("effects");

    // The frequency channel in the log equals channel_id.
    QTest::newRow("channel") << QStringLiteral("SET_CHANNEL") << QJsonObject{{QStringLiteral("channel_id"), 3}}
                             << QStringList{QStringLiteral("Command set frequency channel to 3: done.")};
    // The log lists the fields in a different order from the parameters: z 6.5 appears as the
    // height, x and y as the offsets, and xy, xz and yz as azimuth, altitude and roll.
    QTest::newRow("position")
        << QStringLiteral("SET_POSITION")
        << QJsonObject{{QStringLiteral("x"), 1.5}, {QStringLiteral("y"), -2.25}, {QStringLiteral("z"), 6.5},
                       {QStringLiteral("xy"), 90}, {QStringLiteral("xz"), -0.5}, {QStringLiteral("yz"), 1}}
        << QStringList{QStringLiteral("Command set position part A"), QStringLiteral("Command set position part B"),
                       QStringLiteral("Command set position part C, position now height 6.50 m, x offset 1.50 m, "
                                      "y offset -2.25 m, azimuth 90.00 deg, altitude -0.50 deg, roll 1.00 deg: done.")};
    // The rectangle's corners go out in the order 0, 2, 1, 3 (x at parameter k, y at 8 + k).
    QTest::newRow("limitations")
        << QStringLiteral("SET_LIMITATIONS")
        << QJsonObject{{QStringLiteral("spd_x_min"), -30}, {QStringLiteral("spd_x_max"), 40.5},
                       {QStringLiteral("spd_y_min"), -5}, {QStringLiteral("spd_y_max"), 5},
                       {QStringLiteral("pos_x_min"), 10}, {QStringLiteral("pos_x_max"), 120},
                       {QStringLiteral("pos_y_min"), -7.25}, {QStringLiteral("pos_y_max"), 7.25},
                       {QStringLiteral("enabled"), true}}
        << QStringList{QStringLiteral("Command set polygon 0 speed parameter 0 to -30: done."),
                       QStringLiteral("Command set polygon 0 speed parameter 1 to 40.5: done."),
                       QStringLiteral("Command set polygon 0 speed parameter 2 to -5: done."),
                       QStringLiteral("Command set polygon 0 speed parameter 3 to 5: done."),
                       QStringLiteral("Command set polygon 0 treat parameter 0 to 4: done."),
                       QStringLiteral("Command set polygon 0 point parameter 0 to 10: done."),
                       QStringLiteral("Command set polygon 0 point parameter 8 to -7.25: done."),
                       QStringLiteral("Command set polygon 0 point parameter 2 to 120: done."),
                       QStringLiteral("Command set polygon 0 point parameter 10 to 7.25: done."),
                       QStringLiteral("Command set polygon 0 point parameter 1 to 120: done."),
                       QStringLiteral("Command set polygon 0 point parameter 9 to -7.25: done."),
                       QStringLiteral("Command set polygon 0 point parameter 3 to 10: done."),
                       QStringLiteral("Command set polygon 0 point parameter 11 to 7.25: done."),
                       QStringLiteral("Command re-initialise polygons: done."),
                       QStringLiteral("Command set polygon usage to 1: done.")};
    // With is_fixed false, the row expects param_number and param_value to appear in the log as a
    // debug variable and its value.
    QTest::newRow("free integer command")
        << QStringLiteral("FREE_SET_COMMAND")
        << QJsonObject{{QStringLiteral("is_fixed"), false}, {QStringLiteral("action"), 0xFF},
                       {QStringLiteral("param_number"), 7}, {QStringLiteral("param_value"), -42}}
        << QStringList{QStringLiteral("Command set debug variable 7 to -42: done.")};
    // With is_fixed true, the row expects the action and parameter number in hex and the value 2.5
    // as given.
    QTest::newRow("free fixed-point command")
        << QStringLiteral("FREE_SET_COMMAND")
        << QJsonObject{{QStringLiteral("is_fixed"), true}, {QStringLiteral("action"), 0x55},
                       {QStringLiteral("param_number"), 3}, {QStringLiteral("param_value"), 2.5}}
        << QStringList{QStringLiteral(
               "Command set parameter (action 0x55, number 0x03) to 2.5 (new free parameter): done.")};
    QTest::newRow("imitator mode") << QStringLiteral("SET_MODE") << QJsonObject{{QStringLiteral("mode"), 3}}
                                   << QStringList{QStringLiteral("Command set imitator mode to 3: done.")};
    QTest::newRow("fake targets") << QStringLiteral("SET_FAKE_TARGETS")
                                  << QJsonObject{{QStringLiteral("enabled"), true}}
                                  << QStringList{QStringLiteral("Command set fake targets mode to 1: done.")};
    // The larger of the two spellings wins.
    QTest::newRow("sensitivity") << QStringLiteral("SET_SENSITIVITY")
                                 << QJsonObject{{QStringLiteral("threshold"), 7}, {QStringLiteral("treshold"), 12}}
                                 << QStringList{QStringLiteral("Command set sensitivity to 12: done.")};
    // With save_to_flash true, only the flash save is expected in the log;
    // restartedRadarCountsAgain sends false and checks the restart.
    QTest::newRow("save to flash") << QStringLiteral("RESTART_RADAR")
                                   << QJsonObject{{QStringLiteral("save_to_flash"), true}}
                                   << QStringList{QStringLiteral("Command save settings to flash: done.")};
}

void TestFaultyRadarChain::commandsConfirmed()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, parameters);
    QFETCH(QStringList, effects);

    // Only simulator output written after this mark is searched, so lines from earlier rows cannot
    // satisfy this one.
    const int outputMark = m_chain->simulator().standardOutput().size();
    // Results are looked for only after this index, so an earlier row's reply with the same name
    // is ignored.
    const int sentIndex = listener().count();
    m_chain->sendCommand(ProgramChain::command(name, parameters));
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::named(name), sentIndex) >= 0, s_resultTimeoutMs);
    const int resultIndex = listener().find(DocumentListener::named(name), sentIndex);
    // The command must succeed and carry the hardware name obtained at start-up.
    QCOMPARE(compact(listener().at(resultIndex).object), compact(resultDocument(name, true, m_hardware)));
    // The simulator's log may lag behind the result document, so this is awaited rather than
    // checked once.
    QTRY_VERIFY2_WITH_TIMEOUT(containsInOrder(m_chain->simulator().standardOutput().mid(outputMark), effects),
                              qPrintable(m_chain->simulator().standardOutput().mid(outputMark)), s_documentTimeoutMs);
    // One result per command.
    QCOMPARE(listener().find(DocumentListener::named(name), resultIndex + 1), -1);
}

void TestFaultyRadarChain::busyAnswerRetried()
{
    // Every second command packet is answered busy, so each command's first
    // attempt is (the first command of the run was the adapter's hardware request).
    const int outputMark = m_chain->simulator().standardOutput().size();
    const int sentIndex = listener().count();
    // now() and receivedMs share the listener's clock, so their difference is the time from
    // sending to the result.
    const qint64 sentMs = listener().now();
    const QString name = QStringLiteral("SET_CHANNEL");
    m_chain->sendCommand(ProgramChain::command(name, {{QStringLiteral("channel_id"), 5}}));
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::named(name), sentIndex) >= 0, s_resultTimeoutMs);
    const int resultIndex = listener().find(DocumentListener::named(name), sentIndex);
    const qint64 answeredMs = listener().at(resultIndex).receivedMs - sentMs;
    QCOMPARE(compact(listener().at(resultIndex).object), compact(resultDocument(name, true, m_hardware)));
    const QString output = m_chain->simulator().standardOutput().mid(outputMark);
    QVERIFY2(containsInOrder(output, {QStringLiteral("answered busy"),
                                      QStringLiteral("Command set frequency channel to 5: done.")}),
             qPrintable(output));
    // Exactly one busy answer: the second attempt must have been accepted.
    QCOMPARE(output.count(QStringLiteral("answered busy")), 1);
    // Sent again soon after the busy answer, not after the acknowledgement window.
    qInfo("SET_CHANNEL answered after %lld ms", answeredMs);
    // A retry that waited out the acknowledgement window would take at least
    // ITessanClient::s_commandTimeoutMs.
    QVERIFY2(answeredMs < ITessanClient::s_commandTimeoutMs,
             qPrintable(QStringLiteral("answered after %1 ms").arg(answeredMs)));
}

void TestFaultyRadarChain::protocolChangeAtRunTime()
{
    // The protocol enum's value is the version number exchanged as radar_protocol.
    const int ownVersion = int(m_protocol);
    const int otherVersion = m_protocol == ProgramChain::Velk ? ProgramChain::Kelm : ProgramChain::Velk;
    const QString radarPort = m_chain->radarPort();

    WsTestClient client;
    // A separate WebSocket client on tessan-server's port, which both reports server states and
    // accepts the protocol change.
    QVERIFY(client.open(m_chain->tessanPort()));
    const QJsonObject greeting = client.nextJsonFor(2);
    // The first reply taken here must name the chain's own protocol version.
    QCOMPARE(greeting.value(QStringLiteral("radar_protocol")).toInt(-1), ownVersion);

    // tessan-server frames the radar's line with the other version's sequences from now on.
    const int switchedIndex = listener().count();
    client.sendJson({{QStringLiteral("command"), 2}, {QStringLiteral("radar_protocol"), otherVersion}});
    const QJsonObject switched = client.nextJsonFor(2);
    QCOMPARE(compact(switched),
             compact({{QStringLiteral("command"), 2},
                      {QStringLiteral("result"), 0},
                      {QStringLiteral("comment"), QStringLiteral("Radar protocol version was successfully changed.")},
                      {QStringLiteral("radar_protocol"), otherVersion}}));

    // It finds no packet it can cut out: the port is tested and given up, and
    // the adapter, fed nothing, reports the radar offline (not unsupported).
    const auto stateMessages = [&client] {
        // Collects server_state from every command-1 message received so far; -100 stands for a
        // missing field.
        QVector<int> states;
        for (const QJsonObject &message : client.pendingJson()) {
            if (message.value(QStringLiteral("command")).toInt() == 1)
                states.append(message.value(QStringLiteral("server_state")).toInt(-100));
        }
        return states;
    };
    const auto portGivenUp = [&client, &radarPort] {
        // True once a state 4 naming the radar port is later followed by a state 1 message.
        bool confirming = false;
        for (const QJsonObject &message : client.pendingJson()) {
            if (message.value(QStringLiteral("command")).toInt() != 1)
                continue;
            const int state = message.value(QStringLiteral("server_state")).toInt(-100);
            if (state == 4 && message.value(QStringLiteral("port_name")).toString() == radarPort)
                confirming = true;
            else if (confirming && state == 1)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(portGivenUp(), s_workingTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::state(0), switchedIndex) >= 0, s_documentTimeoutMs);
    // No server_state 5 may have appeared; after the switch back, the test waits for one.
    QVERIFY(!stateMessages().contains(5));
    const int offlineIndex = listener().find(DocumentListener::state(0), switchedIndex);
    // No report of code -1, and no objects after the offline report.
    QCOMPARE(listener().find(DocumentListener::state(-1), switchedIndex), -1);
    QCOMPARE(listener().find(DocumentListener::named(s_objectsName), offlineIndex), -1);
    // The last packet before the switch; packets after the restore must continue past it.
    const qint64 lastCycle = cycleOf(listener().at(doLastDataFrame()).object);

    // Back to the radar's version: the port is confirmed and the radar works again.
    const int restoredIndex = listener().count();
    client.sendJson({{QStringLiteral("command"), 2}, {QStringLiteral("radar_protocol"), ownVersion}});
    const QJsonObject restored = client.nextJsonFor(2);
    QCOMPARE(restored.value(QStringLiteral("result")).toInt(-1), 0);
    QCOMPARE(restored.value(QStringLiteral("radar_protocol")).toInt(-1), ownVersion);
    // The radar's own version is restored, so the port reaches state 5 again and the adapter
    // reports working.
    QTRY_VERIFY_WITH_TIMEOUT(stateMessages().contains(5), s_workingTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::state(2), restoredIndex) >= 0, s_workingTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(doDataFrames(restoredIndex).size() >= 10, s_documentTimeoutMs);
    // The radar kept counting while unread, so the first frame after the restore must have a
    // higher cycle.
    QVERIFY(cycleOf(listener().at(listener().find(isDataFrame, restoredIndex)).object) > lastCycle);
    int checked = 0;
    // The timeline replays the skipped cycles, so the frames after the restore must still match
    // the scene.
    const QString mismatch = doCompareFramesWithScene(restoredIndex, &checked);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TestFaultyRadarChain::silentRadarGoesOfflineAndReturns()
{
    const int silencedIndex = listener().count();
    // The simulator takes commands on its standard input; it is told to send no data for 4000 ms.
    QVERIFY(m_chain->simulator().writeInput("silence 4000\n"));
    QVERIFY(m_chain->simulator().waitForOutput(QStringLiteral("Silence: no data packets for 4000 ms.")));
    // Taken once the simulator confirms the silence, so this frame is from before the gap.
    const qint64 lastCycle = cycleOf(listener().at(doLastDataFrame()).object);

    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::state(0), silencedIndex) >= 0, s_documentTimeoutMs);
    const int offlineIndex = listener().find(DocumentListener::state(0), silencedIndex);
    // The working report must follow the offline one, when packets return.
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::state(2), offlineIndex) >= 0, s_workingTimeoutMs);
    const int workingIndex = listener().find(DocumentListener::state(2), offlineIndex);
    // Throughout the silence, no report of code -1 may appear.
    QCOMPARE(listener().find(DocumentListener::state(-1), silencedIndex), -1);

    // The radar measured on while silent: its cycle numbers ran on with the scene.
    QTRY_VERIFY_WITH_TIMEOUT(doDataFrames(workingIndex).size() >= 10, s_documentTimeoutMs);
    QVERIFY(cycleOf(listener().at(listener().find(isDataFrame, offlineIndex)).object) > lastCycle);
    int checked = 0;
    // Comparison starts at the offline report. A 4000 ms gap at 66 ms per cycle skips about 60
    // cycles, which objectsOfCycle replays.
    const QString mismatch = doCompareFramesWithScene(offlineIndex, &checked);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TestFaultyRadarChain::restartedRadarCountsAgain()
{
    const int outputMark = m_chain->simulator().standardOutput().size();
    const int sentIndex = listener().count();
    // The highest cycle before the restart; counting from the start again must drop below it.
    const qint64 lastCycle = cycleOf(listener().at(doLastDataFrame()).object);
    const QString name = QStringLiteral("RESTART_RADAR");
    // Without the flash save, the radar is expected to restart; the next check waits for its log
    // lines in order.
    m_chain->sendCommand(ProgramChain::command(name, {{QStringLiteral("save_to_flash"), false}}));
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::named(name), sentIndex) >= 0, s_resultTimeoutMs);
    const int resultIndex = listener().find(DocumentListener::named(name), sentIndex);
    QCOMPARE(compact(listener().at(resultIndex).object), compact(resultDocument(name, true, m_hardware)));
    QTRY_VERIFY_WITH_TIMEOUT(containsInOrder(m_chain->simulator().standardOutput().mid(outputMark),
                                              {QStringLiteral("Command restart: done."),
                                               QStringLiteral("Radar restarting"),
                                               QStringLiteral("Radar restart finished.")}), s_documentTimeoutMs);

    // After the restart the radar counts its cycles from the start, and the chain follows.
    const auto restartedFrame = [lastCycle](const QJsonObject &document) {
        // A data frame whose cycle is below lastCycle can only come after the restart.
        return isDataFrame(document) && cycleOf(document) < lastCycle;
    };
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(restartedFrame, resultIndex) >= 0, s_workingTimeoutMs);
    const int restartedIndex = listener().find(restartedFrame, resultIndex);
    QTRY_VERIFY_WITH_TIMEOUT(doDataFrames(restartedIndex).size() >= 10, s_documentTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(listener().find(DocumentListener::state(2), restartedIndex) >= 0, s_documentTimeoutMs);
    // Starting at -1 lets any first cycle from 0 up pass the rising check.
    qint64 previous = -1;
    for (int index : doDataFrames(restartedIndex)) {
        const qint64 cycle = cycleOf(listener().at(index).object);
        // Each cycle after the restart must rise and stay below the old count.
        QVERIFY2(cycle > previous && cycle < lastCycle,
                 qPrintable(QStringLiteral("cycle %1 after %2").arg(cycle).arg(previous)));
        previous = cycle;
    }
}

void TestFaultyRadarChain::cleanup()
{
    // Runs after each test function and data row, so only the failing one prints the chain's logs.
    if (QTest::currentTestFailed())
        m_chain->printLogs();
}

void TestFaultyRadarChain::cleanupTestCase()
{
    // A process of the chain that stopped during the run fails the whole case; its logs are
    // printed first.
    if (m_chain && !m_chain->allRunning())
        m_chain->printLogs();
    QVERIFY(!m_chain || m_chain->allRunning());
    m_chain.reset();
}

int main(int argc, char *argv[])
{
    // Passes the arguments on to chainTestMain, instantiated for this test class.
    return chainTestMain<TestFaultyRadarChain>(argc, argv);
}

#include "tst_faulty_radar_chain.moc"
