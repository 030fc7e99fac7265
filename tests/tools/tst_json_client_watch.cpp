/*
 * Checks the watch tool in two layers: WatchModel classifies each received datagram and keeps the
 * latest state, frame, objects and counters, and WatchView turns that model into text. Data flows
 * one way. Datagrams go into feed with an arrival time in milliseconds. plainLine describes a
 * single document, and page builds a screen of coloured Lines from a port, a current time and a
 * height. render then turns Lines into terminal bytes for a width. The helpers write adapter
 * documents as JSON text, and screenText strips escape sequences so pages can be compared as plain
 * rows.
 */
#include "WatchModel.h"
#include "WatchView.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

// One frame as the adapter writes it, with rows given as JSON objects.
QByteArray objects(qint64 cycle, const QString &frameTime, const QByteArrayList &rows)
{
    // The %1 to %4 placeholders take the cycle, the frame time, the row count and the comma-joined
    // rows. The count is always rows.size(), so a frame built here never disagrees with its own
    // rows_data.
    return QStringLiteral(R"({"cycle_id":%1,"frame_time":"%2","name":"OBJECTS","protocol_version":"1.0","rows":%3,"rows_data":[%4]})")
        .arg(cycle)
        .arg(frameTime)
        .arg(rows.size())
        .arg(QString::fromUtf8(rows.join(',')))
        .toUtf8();
}

QByteArray row(int id, const char *objectClass, double length, double x, double y, double speedKmh, double heading)
{
    // The placeholders appear out of order in the text, but QString::arg fills the lowest-numbered
    // one first, so the arguments map id to %1 through heading to %7. Doubles use arg's default
    // 'g' format, so 4.2 prints as 4.2 and -85 as -85. Every row carries obj_speed_mps 0 and lane
    // -1.
    return QStringLiteral(R"({"heading":%7,"lane":-1,"obj_class":"%2","obj_id":%1,"obj_length":%3,"obj_speed":%6,)"
                          R"("obj_speed_mps":0,"point_x":%4,"point_y":%5,"sensor_id":"RADAR-1","time":"t"})")
        .arg(id)
        .arg(QLatin1String(objectClass))
        .arg(length)
        .arg(x)
        .arg(y)
        .arg(speedKmh)
        .arg(heading)
        .toUtf8();
}

// A STATE document with state code 2, which plainLine and the page call working; its state_time
// carries an offset that the page shows unchanged.
const QByteArray s_stateWorking = R"({"name":"STATE","sensor_id":"RADAR-1","state_code":2,"state_time":"2026-12-12T16:41:04.125+01:00"})";

// Builds a list of count copies of value; a count of zero or less gives an empty list.
template<typename T>
QList<T> repeated(int count, const T &value)
{
    QList<T> list;
    for (int i = 0; i < count; ++i)
        list.append(value);
    return list;
}

// Frame times of frames without a readable time.
QStringList untimed(int count)
{
    // Empty strings give the model no frame time to read, so the rate must come from arrival
    // times.
    return QStringList(repeated<QString>(count, QString()));
}

// The visible text of a rendered page: escape sequences out, rows split.
QStringList screenText(const QByteArray &rendered)
{
    // Matches a CSI sequence (ESC, '[', digits, ';' or '?', then one letter), which covers the
    // cursor, clearing and colour codes that render writes.
    static const QRegularExpression escapes(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]"));
    // render separates lines with CRLF, so splitting on it gives one entry per screen row.
    return QString::fromUtf8(rendered).remove(escapes).split(QStringLiteral("\r\n"));
}

} // namespace

// Lets QVector<WatchView::Line> serve as a QTest data column in render_data.
Q_DECLARE_METATYPE(QVector<WatchView::Line>)

// The watch's model of what the adapter said, and the text made of it.
class TestJsonClientWatch : public QObject
{
    Q_OBJECT

private slots:
    void documentKinds_data();
    void documentKinds();
    void stateAndObjects();
    void framesPerSecond_data();
    void framesPerSecond();
    void page();
    void pageCutToHeight();
    void render_data();
    void render();
};

// Each row gives one datagram, the kind feed must return (kept as int for the column), and the
// exact line plainLine must make of it.
void TestJsonClientWatch::documentKinds_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("line");

    QTest::newRow("state working") << s_stateWorking << int(WatchModel::State)
                                   << "STATE 2 working, sensor \"RADAR-1\", since 2026-12-12T16:41:04.125+01:00";
    // An empty sensor_id reads as an unknown sensor, not as an empty quoted name.
    QTest::newRow("state offline before the sensor is known")
        << QByteArray(R"({"name":"STATE","sensor_id":"","state_code":0,"state_time":"T0"})") << int(WatchModel::State)
        << "STATE 0 offline, sensor unknown, since T0";
    QTest::newRow("state busy") << QByteArray(R"({"name":"STATE","sensor_id":"S","state_code":1,"state_time":"T"})")
                                << int(WatchModel::State) << "STATE 1 busy, sensor \"S\", since T";
    QTest::newRow("state unsupported messages")
        << QByteArray(R"({"name":"STATE","sensor_id":"S","state_code":-1,"state_time":"T"})") << int(WatchModel::State)
        << "STATE -1 unsupported messages, sensor \"S\", since T";
    // A code outside the handled values still counts as a STATE document; only the wording falls
    // back to unknown state.
    QTest::newRow("state code unknown to this tool")
        << QByteArray(R"({"name":"STATE","sensor_id":"S","state_code":7,"state_time":"T"})") << int(WatchModel::State)
        << "STATE 7 unknown state, sensor \"S\", since T";
    // A single frame gives 0.0 frames/s, as the one-frame row of framesPerSecond also expects.
    QTest::newRow("objects") << objects(43, "2026-12-12T16:41:04.125Z", {row(1, "B", 4.2, -1.66, 30.14, -85, -90)})
                             << int(WatchModel::Objects)
                             << "OBJECTS cycle 43, 1 objects, 0.0 frames/s, frame time 2026-12-12T16:41:04.125Z";
    QTest::newRow("result true")
        << QByteArray(R"({"count":1,"data":[{"result":true,"sensor_id":"S"}],"name":"SET_MODE"})")
        << int(WatchModel::Result) << "RESULT SET_MODE true";
    QTest::newRow("result false")
        << QByteArray(R"({"count":1,"data":[{"result":false,"sensor_id":"S"}],"name":"RESTART_RADAR"})")
        << int(WatchModel::Result) << "RESULT RESTART_RADAR false";
    QTest::newRow("error") << QByteArray(R"({"error":"Unknown name."})") << int(WatchModel::Error) << "ERROR \"Unknown name.\"";
    // The JSON escapes decode to a newline and an ESC character. Each shows as '?', so text from
    // the network can neither break the line nor reach the terminal as a control sequence.
    QTest::newRow("error text with a line break and an escape")
        << QByteArray("{\"error\":\"two\\nlines \\u001b[2J\"}") << int(WatchModel::Error) << "ERROR \"two?lines ?[2J\"";
    // Unknown documents show their size and raw text; here the 22 bytes count every brace, quote,
    // colon and comma.
    QTest::newRow("document of another kind") << QByteArray(R"({"name":"HELLO","x":1})") << int(WatchModel::Unknown)
                                              << "UNKNOWN document \"HELLO\", 22 bytes: {\"name\":\"HELLO\",\"x\":1}";
    QTest::newRow("object without a name") << QByteArray(R"({"x":1})") << int(WatchModel::Unknown)
                                           << "UNKNOWN document, 7 bytes: {\"x\":1}";
    QTest::newRow("array") << QByteArray("[1,2]") << int(WatchModel::Unreadable)
                           << "UNREADABLE 5 bytes (not a JSON object): [1,2]";
    // The two non-printable leading bytes show as dots, and the reason is the JSON parser's error
    // text.
    QTest::newRow("binary garbage") << QByteArray("\x01\xff{x", 4) << int(WatchModel::Unreadable)
                                    << "UNREADABLE 4 bytes (not JSON: illegal value): ..{x";
    // A 100-byte datagram is shown as its first 60 bytes followed by three dots.
    QTest::newRow("long garbage cut") << QByteArray(100, 'z') << int(WatchModel::Unreadable)
                                      << "UNREADABLE 100 bytes (not JSON: illegal value): " + QString(60, 'z') + "...";
    QTest::newRow("empty datagram") << QByteArray() << int(WatchModel::Unreadable) << "UNREADABLE 0 bytes (empty datagram)";
    // A state_code given as a string does not count, so this STATE is unreadable rather than
    // Unknown.
    QTest::newRow("state without code") << QByteArray(R"({"name":"STATE","state_code":"2"})") << int(WatchModel::Unreadable)
                                        << "UNREADABLE 33 bytes (STATE without a state_code): {\"name\":\"STATE\",\"state_code\":\"2\"}";
    // A rows count is not enough: without rows_data the frame is unreadable.
    QTest::newRow("objects without rows") << QByteArray(R"({"name":"OBJECTS","rows":3})") << int(WatchModel::Unreadable)
                                          << "UNREADABLE 27 bytes (OBJECTS without rows_data): {\"name\":\"OBJECTS\",\"rows\":3}";
}

// Each datagram goes into a fresh model at arrival time 1000 ms, and plainLine is asked at that
// same time.
void TestJsonClientWatch::documentKinds()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, kind);
    QFETCH(QString, line);

    WatchModel model;
    QCOMPARE(int(model.feed(datagram, 1000)), kind);
    QCOMPARE(WatchView::plainLine(model, WatchModel::Kind(kind), 1000), line);
    // Every datagram, readable or not, counts as one document.
    QCOMPARE(model.documentCount(), 1u);
    // Only the unreadable kind raises unreadableCount.
    QCOMPARE(model.unreadableCount(), kind == WatchModel::Unreadable ? 1u : 0u);
}

void TestJsonClientWatch::stateAndObjects()
{
    WatchModel model;
    QVERIFY(!model.hasState());
    QVERIFY(!model.hasFrame());

    model.feed(s_stateWorking, 0);
    // The second row has a null point_x, a string heading and no length; the model must still keep
    // its id and class.
    model.feed(objects(10, "2026-12-12T16:41:04.000Z",
                       {row(7, "B", 4.2, -1.66, 30.14, -85, -90),
                        R"({"obj_id":3,"obj_class":"A","point_x":null,"heading":"x"})"}),
               10);
    QVERIFY(model.hasState());
    QCOMPARE(model.stateCode(), 2);
    QCOMPARE(model.sensorId(), QStringLiteral("RADAR-1"));
    QCOMPARE(model.cycleId(), 10);
    QCOMPARE(model.objects().size(), 2);
    const WatchModel::Row first = model.objects().at(0);
    QCOMPARE(first.id, 7);
    QCOMPARE(first.objectClass, QStringLiteral("B"));
    QCOMPARE(first.length, 4.2);
    QCOMPARE(first.x, -1.66);
    QCOMPARE(first.y, 30.14);
    QCOMPARE(first.speedKmh, -85.0);
    QCOMPARE(first.heading, -90.0);
    // Members that are missing, null (not finite at the adapter) or of another type show as unknown.
    const WatchModel::Row second = model.objects().at(1);
    QCOMPARE(second.id, 3);
    QVERIFY(std::isnan(second.x));
    QVERIFY(std::isnan(second.heading));
    QVERIFY(std::isnan(second.length));

    // Anything between frames leaves the objects; the next frame replaces them.
    model.feed("garbage", 20);
    model.feed(R"({"error":"Wrong data count."})", 30);
    QCOMPARE(model.objects().size(), 2);
    // An empty frame still counts: it empties the objects and takes over the cycle and the arrival
    // time.
    model.feed(objects(11, "2026-12-12T16:41:04.066Z", {}), 76);
    QCOMPARE(model.objects().size(), 0);
    QCOMPARE(model.cycleId(), 11);
    // Two OBJECTS documents so far, with cycles 10 and 11.
    QCOMPARE(model.frameCount(), 2u);
    QCOMPARE(model.lastFrameMs(), 76);

    // A result's sensor id counts as well, and a later state keeps the objects.
    model.feed(R"({"count":1,"data":[{"result":true,"sensor_id":"RADAR-2"}],"name":"SET_MODE"})", 80);
    QCOMPARE(model.sensorId(), QStringLiteral("RADAR-2"));
    QCOMPARE(model.lastNote().name, QStringLiteral("SET_MODE"));
    QVERIFY(model.lastNote().result);
    model.feed(R"({"name":"STATE","sensor_id":"RADAR-2","state_code":0,"state_time":"T"})", 90);
    QCOMPARE(model.stateCode(), 0);
    // Seven documents: state, frame, garbage, error, frame, result and state.
    QCOMPARE(model.documentCount(), 7u);
    // Only the garbage was unreadable; the error and the result are readable kinds.
    QCOMPARE(model.unreadableCount(), 1u);
}

// Each row feeds frames with the given frame times and arrival times, then asks for the rate at
// now.
void TestJsonClientWatch::framesPerSecond_data()
{
    QTest::addColumn<QStringList>("frameTimes"); // "" for a frame without a readable time
    QTest::addColumn<QList<qint64>>("arrivals");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<double>("expected");

    QStringList every66ms;
    QList<qint64> inBursts;
    for (int i = 0; i < 16; ++i) {
        // Frame times 66 ms apart from one fixed instant, written as ISO text with milliseconds in
        // UTC.
        every66ms.append(QDateTime::fromMSecsSinceEpoch(1'800'000'000'000 + i * 66, Qt::UTC).toString(Qt::ISODateWithMs));
        // Arrivals come in groups of four: frames 0 to 3 at 500 ms, 4 to 7 at 764, up to 1292 for
        // 12 to 15. Arrival gaps therefore say nothing about the real rate.
        inBursts.append(500 + (i / 4) * 264); // four frames at once
    }
    // The expected rate is 1000/66, about 15.15 frames per second, which only the frame times
    // give.
    QTest::newRow("own time stamps when arrival comes in bursts") << every66ms << inBursts << qint64(1300) << 1000.0 / 66;

    QStringList withOffset = every66ms;
    // The same instant written with a +03:00 offset. The rate stays 1000/66 only if the offset is
    // honoured when the time is read.
    withOffset[5] = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000 + 5 * 66, Qt::OffsetFromUTC, 3 * 3600)
                        .toString(Qt::ISODateWithMs);
    QVERIFY(withOffset[5].endsWith("+03:00"));
    QTest::newRow("time stamps in another offset") << withOffset << inBursts << qint64(1300) << 1000.0 / 66;

    QList<qint64> every100ms;
    for (int i = 0; i < 11; ++i)
        every100ms.append(i * 100);
    QTest::newRow("arrival without time stamps") << untimed(11) << every100ms << qint64(1000) << 10.0;

    QStringList stepBack = every66ms.mid(0, 11);
    // Frame 6 repeats frame 0's time, so the stamps go backwards. The rate must then come from
    // arrivals 100 ms apart, which is 10 per second.
    stepBack[6] = every66ms[0];
    QTest::newRow("arrival when the clock steps back") << stepBack << every100ms << qint64(1000) << 10.0;
    // Eleven identical stamps span no time, so again only the arrivals count.
    QTest::newRow("arrival when the time stamps stand still")
        << QStringList(repeated<QString>(11, every66ms[0])) << every100ms << qint64(1000) << 10.0;

    // 10 frames a second for five seconds, then 20 a second: only the last two seconds count.
    QList<qint64> speedUp;
    for (qint64 t = 0; t < 5000; t += 100)
        speedUp.append(t);
    for (qint64 t = 5000; t <= 8000; t += 50)
        speedUp.append(t);
    // The first loop gives 50 arrivals up to 4900 ms and the second 61 from 5000 to 8000. Between
    // 6000 and 8000 they are 50 ms apart, hence 20.
    QTest::newRow("only the last two seconds") << untimed(speedUp.size()) << speedUp << qint64(8000) << 20.0;

    QTest::newRow("one frame") << QStringList{every66ms[0]} << QList<qint64>{0} << qint64(0) << 0.0;
    // The last arrival is at 1000 ms. At 4001 more than 3000 ms have passed and the rate drops to
    // 0, while at 4000 in the next row it stays 10.
    QTest::newRow("frames stopped three seconds ago") << untimed(11) << every100ms << qint64(4001) << 0.0;
    QTest::newRow("frames stopped under three seconds ago") << untimed(11) << every100ms << qint64(4000) << 10.0;
    // Five frames arriving at the same instant with no stamps span zero time and give 0.
    QTest::newRow("all at once without time stamps") << untimed(5) << repeated<qint64>(5, 100) << qint64(100) << 0.0;
}

void TestJsonClientWatch::framesPerSecond()
{
    QFETCH(QStringList, frameTimes);
    QFETCH(QList<qint64>, arrivals);
    QFETCH(qint64, now);
    QFETCH(double, expected);

    WatchModel model;
    // Each frame is built with cycle i and no rows, and must be accepted as OBJECTS.
    for (int i = 0; i < frameTimes.size(); ++i)
        QCOMPARE(model.feed(objects(i, frameTimes.at(i), {}), arrivals.at(i)), WatchModel::Objects);
    // A tolerance of 0.01 absorbs rounding, since 1000/66 is not a whole number; the message shows
    // the rate the model gave.
    QVERIFY2(qAbs(model.framesPerSecond(now) - expected) < 0.01,
             qPrintable(QStringLiteral("%1 frames/s, expected %2").arg(model.framesPerSecond(now)).arg(expected)));
}

void TestJsonClientWatch::page()
{
    WatchModel model;
    model.feed(s_stateWorking, 0);
    model.feed(objects(42, "2026-12-12T16:41:04.000Z", {row(7, "B", 4.2, -1.66, 30.14, -85, -90), row(12, "E", 12.5, 3.5, 80.25, 0, 180)}),
               0);
    model.feed(objects(43, "2026-12-12T16:41:04.100Z", {row(7, "B", 4.2, -1.66, 30.14, -85, -90), row(12, "E", 12.5, 3.5, 80.25, 0, 180)}),
               100);
    // The error arrives at 200 ms, so with now at 2200 the page reports it as 2 s ago.
    model.feed(R"({"error":"Unknown name."})", 200);

    // Port 7681, now 2200 ms and a height of 24, rendered 100 wide without colour.
    const QStringList screen = screenText(WatchView::render(WatchView::page(model, 7681, 2200, 24), 100, false));
    // 10.0/s comes from the two frames' stamps being 100 ms apart. X and Y show two decimals,
    // while length, speed and heading show one.
    const QStringList expected{
        "tessan-json-client watch - UDP port 7681 - 4 datagrams - Ctrl-C quits",
        "Radar state:  2 working  since 2026-12-12T16:41:04.125+01:00",
        "Sensor id:    RADAR-1",
        "Frames:       10.0/s  cycle 43  frame time 2026-12-12T16:41:04.100Z",
        "Last message: ERROR \"Unknown name.\"  (2 s ago)",
        "",
        "Objects: 2",
        "  ID  CLASS  LENGTH m       X m       Y m  SPEED km/h  HEADING deg",
        "   7  B           4.2     -1.66     30.14       -85.0        -90.0",
        "  12  E          12.5      3.50     80.25         0.0        180.0",
    };
    QCOMPARE(screen, expected);

    // Silence is said, and a frame rate of frames that stopped is not kept.
    const QStringList later = screenText(WatchView::render(WatchView::page(model, 7681, 9000, 24), 100, false));
    // At 9000 ms the last datagram is 8.8 s old and the last frame 8.9 s old. Both show as 8 s, so
    // seconds are cut down, not rounded.
    QCOMPARE(later.at(0), QStringLiteral("tessan-json-client watch - UDP port 7681 - 4 datagrams - nothing for 8 s - Ctrl-C quits"));
    // The rate falls to 0.0 because the last frame is more than 3 s old, while the cycle and frame
    // time of that frame stay.
    QCOMPARE(later.at(3), QStringLiteral("Frames:       0.0/s  cycle 43  frame time 2026-12-12T16:41:04.100Z  (last 8 s ago)"));

    // A fresh model on port 7690 at time 0 shows the waiting texts for state and frames.
    const QStringList empty = screenText(WatchView::render(WatchView::page(WatchModel(), 7690, 0, 24), 100, false));
    QCOMPARE(empty.at(1), QStringLiteral("Radar state:  waiting for a STATE document (the adapter sends one every 5 s)"));
    QCOMPARE(empty.at(3), QStringLiteral("Frames:       none yet"));
}

void TestJsonClientWatch::pageCutToHeight()
{
    QByteArrayList rows;
    for (int id = 0; id < 30; ++id)
        rows.append(row(id, "A", 1, id, id, 10, 0));
    WatchModel model;
    // Thirty rows with ids 0 to 29 and an empty frame time.
    model.feed(objects(1, "", rows), 0);

    // A height of 12 leaves eight header lines including the column titles, three object rows, and
    // one line for the rest: 30 - 3 = 27.
    const QVector<WatchView::Line> lines = WatchView::page(model, 7681, 0, 12);
    QCOMPARE(lines.size(), 12);
    const QStringList screen = screenText(WatchView::render(lines, 80, false));
    QCOMPARE(screen.size(), 12);
    QVERIFY(screen.at(8).startsWith("   0  A"));
    QVERIFY(screen.at(10).startsWith("   2  A"));
    QCOMPARE(screen.at(11), QStringLiteral("  ... 27 more (make the window taller)"));

    // A screen too small for the table keeps the top lines.
    QCOMPARE(WatchView::page(model, 7681, 0, 3).size(), 3);
}

void TestJsonClientWatch::render_data()
{
    QTest::addColumn<QVector<WatchView::Line>>("lines");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("colour");
    QTest::addColumn<QByteArray>("expected");

    const QString green = QStringLiteral("\x1b[32m");
    // Each Line is a list of runs, each a text and a colour sequence, where an empty colour means
    // plain text. The first line has three runs and the second one.
    const QVector<WatchView::Line> stateLines{{{"State: ", {}}, {"2 working", green}, {" since T", {}}}, {{"second", {}}}};
    // Output starts with ESC[H to move the cursor home, ends each line with ESC[K to clear its
    // rest, joins lines with CRLF, and ends with ESC[J to clear below. A coloured run is closed
    // with ESC[0m.
    QTest::newRow("colour") << stateLines << 80 << true
                            << QByteArray("\x1b[HState: \x1b[32m2 working\x1b[0m since T\x1b[K\r\nsecond\x1b[K\x1b[J");
    QTest::newRow("monochrome") << stateLines << 80 << false
                                << QByteArray("\x1b[HState: 2 working since T\x1b[K\r\nsecond\x1b[K\x1b[J");
    // Width 10 leaves three characters after the seven of "State: ". The coloured run is cut to "2
    // w" and still reset, and the third run is dropped.
    QTest::newRow("cut inside a coloured run") << stateLines << 10 << true
                                               << QByteArray("\x1b[HState: \x1b[32m2 w\x1b[0m\x1b[K\r\nsecond\x1b[K\x1b[J");
    // At width 7 the coloured run gets no characters, so neither its colour nor its reset is
    // written.
    QTest::newRow("cut before a coloured run") << stateLines << 7 << true
                                               << QByteArray("\x1b[HState: \x1b[K\r\nsecond\x1b[K\x1b[J");
    // ESC, newline and DEL each become '?', so network text cannot issue its own escape sequence.
    QTest::newRow("control characters from the network")
        << QVector<WatchView::Line>{{{"id \x1b[2J\n\x7f end", {}}}} << 80 << false
        << QByteArray("\x1b[Hid ?[2J?? end\x1b[K\x1b[J");
    // With no lines, only the home and clear-below sequences remain.
    QTest::newRow("no lines") << QVector<WatchView::Line>{} << 80 << true << QByteArray("\x1b[H\x1b[J");
}

void TestJsonClientWatch::render()
{
    QFETCH(QVector<WatchView::Line>, lines);
    QFETCH(int, width);
    QFETCH(bool, colour);
    QFETCH(QByteArray, expected);
    QCOMPARE(WatchView::render(lines, width, colour), expected);
}

// Runs the tests without a GUI application; the moc include is needed because the test class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestJsonClientWatch)
#include "tst_json_client_watch.moc"
