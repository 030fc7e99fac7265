/*
 * Data-driven Qt tests that feed byte arrays to the converter's handleDataFromClient and compare
 * the log of emitted signals and replies with an expected string list. A fresh converter and log
 * are built before every data row, so no row sees another's output. Accepted commands must produce
 * their whole signal sequence and no reply. Rejected documents must produce exactly one error
 * reply and no command. Malformed datagrams must produce the wrong-structure reply and leave the
 * converter able to handle the next command.
 */
#include "ConverterSignalLog.h"
#include "TessanKelmFormatJsonConverter.h"

#include <QRandomGenerator>
#include <QtTest>

#include <memory>

namespace {

// Replies expected for rejected input. The rows below show checks run in order structure, then
// count, then name: an unknown name with no data gets the structure reply, and one with an empty
// data array gets the count reply.
const QString s_wrongStructure = QStringLiteral(R"(sendDataToClient({"error":"Wrong JSON structure."}))");
const QString s_wrongCount = QStringLiteral(R"(sendDataToClient({"error":"Wrong data count."}))");
const QString s_unknownName = QStringLiteral(R"(sendDataToClient({"error":"Unknown name."}))");

// A command document with "count" 1 and `parameters` as the one element of "data".
QByteArray command(const char *name, const char *parameters = "{}")
{
    // For example command("SET_MODE", R"({"mode":2})") gives
    // {"name":"SET_MODE","count":1,"data":[{"mode":2}]}. The name is pasted in without escaping,
    // so raw control or invalid bytes end up inside the JSON string as given.
    return QByteArray(R"({"name":")") + name + R"(","count":1,"data":[)" + parameters + "]}";
}

// Expected sequence for SET_LIMITATIONS with no parameters: every value is written as 0 and usage
// ends at 0. The treat parameter stays 4 whatever the input.
const QStringList s_limitationsZero = {
    "setLimitationsRequest",
    "setPolygonSpeedParam(0,0,0)",
    "setPolygonSpeedParam(0,1,0)",
    "setPolygonSpeedParam(0,2,0)",
    "setPolygonSpeedParam(0,3,0)",
    "setPolygonTreatParam(0,0,4)",
    "setPolygonPointParam(0,0,0)",
    "setPolygonPointParam(0,8,0)",
    "setPolygonPointParam(0,2,0)",
    "setPolygonPointParam(0,10,0)",
    "setPolygonPointParam(0,1,0)",
    "setPolygonPointParam(0,9,0)",
    "setPolygonPointParam(0,3,0)",
    "setPolygonPointParam(0,11,0)",
    "reinitPolygons",
    "setPolygonUsage(0)",
};

} // namespace

// Test case grouping accepted commands, rejected documents and malformed datagrams, each with a
// _data slot supplying its rows.
class TestKelmJsonCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void commands_data();
    void commands();
    void rejectedDocuments_data();
    void rejectedDocuments();
    void malformedDatagrams_data();
    void malformedDatagrams();

private:
    // Owned by the test; replaced in init and destroyed in cleanup.
    std::unique_ptr<TessanKelmFormatJsonConverter> m_converter;
    // Built on the converter pointer and never deleted here; cleanup only clears the pointer after
    // destroying the converter, so it must not be used past cleanup.
    ConverterSignalLog *m_log = nullptr;
};

// Qt Test calls this before each data row, so each row starts with a new converter and an empty
// log.
void TestKelmJsonCommands::init()
{
    m_converter = std::make_unique<TessanKelmFormatJsonConverter>();
    m_log = new ConverterSignalLog(m_converter.get());
}

void TestKelmJsonCommands::cleanup()
{
    // The converter goes first; the log pointer is cleared afterwards so no row can reach a log
    // tied to a destroyed converter.
    m_converter.reset();
    m_log = nullptr;
}

void TestKelmJsonCommands::commands_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("signalsEmitted");

    QTest::newRow("set mode") << command("SET_MODE", R"({"mode":2})") << QStringList{"setImitatorMode(2)"};
    // Names match regardless of letter case.
    QTest::newRow("name in lower case") << command("set_mode", R"({"mode":2})") << QStringList{"setImitatorMode(2)"};
    QTest::newRow("name in mixed case") << command("Set_Fake_Targets", R"({"enabled":true})")
                                        << QStringList{"setFakeTargetsMode(true)"};
    QTest::newRow("other top-level members ignored")
        << QByteArray(R"({"id":17,"name":"SET_MODE","count":1,"data":[{"mode":1}],"extra":[1,2]})")
        << QStringList{"setImitatorMode(1)"};
    // A count of 1.0 is the same JSON number as 1 and is accepted.
    QTest::newRow("count written as 1.0") << QByteArray(R"({"name":"SET_MODE","count":1.0,"data":[{"mode":3}]})")
                                          << QStringList{"setImitatorMode(3)"};

    // Integers: only whole numbers within 32 bits count; everything else is 0.
    QTest::newRow("mode keeps its low 8 bits") << command("SET_MODE", R"({"mode":258})")
                                               << QStringList{"setImitatorMode(2)"};
    // -1 kept to 8 bits is 255; likewise 258 = 256 + 2 gives 2 in the row above.
    QTest::newRow("negative mode") << command("SET_MODE", R"({"mode":-1})") << QStringList{"setImitatorMode(255)"};
    QTest::newRow("fractional mode reads 0") << command("SET_MODE", R"({"mode":1.5})")
                                             << QStringList{"setImitatorMode(0)"};
    QTest::newRow("mode as text reads 0") << command("SET_MODE", R"({"mode":"2"})")
                                          << QStringList{"setImitatorMode(0)"};
    // 4294967298 is 2^32 + 2; a value outside 32 bits reads 0 instead of being cut down to 2.
    QTest::newRow("mode beyond 32 bits reads 0, not its low bits")
        << command("SET_MODE", R"({"mode":4294967298})") << QStringList{"setImitatorMode(0)"};
    QTest::newRow("missing mode reads 0") << command("SET_MODE") << QStringList{"setImitatorMode(0)"};
    QTest::newRow("parameter element not an object") << command("SET_MODE", "5")
                                                     << QStringList{"setImitatorMode(0)"};
    QTest::newRow("channel") << command("SET_CHANNEL", R"({"channel_id":3})")
                             << QStringList{"setRadarFrequencyIndex(3)"};
    QTest::newRow("channel at the 32-bit minimum") << command("SET_CHANNEL", R"({"channel_id":-2147483648})")
                                                   << QStringList{"setRadarFrequencyIndex(-2147483648)"};
    // 2147483648 is one past the largest signed 32-bit value, so it reads 0, while the minimum in
    // the row above passes through.
    QTest::newRow("channel one beyond the 32-bit maximum")
        << command("SET_CHANNEL", R"({"channel_id":2147483648})") << QStringList{"setRadarFrequencyIndex(0)"};

    // Booleans: only JSON true counts.
    QTest::newRow("fake targets off by default") << command("SET_FAKE_TARGETS")
                                                 << QStringList{"setFakeTargetsMode(false)"};
    // Only JSON true sets a boolean; the number 1 reads false.
    QTest::newRow("fake targets given as 1 read false") << command("SET_FAKE_TARGETS", R"({"enabled":1})")
                                                        << QStringList{"setFakeTargetsMode(false)"};

    // setPosition takes z first, then x, y, xy, xz, yz.
    QTest::newRow("position, all six values")
        << command("SET_POSITION", R"({"x":1.5,"y":-2.25,"z":6,"xy":90,"xz":-0.5,"yz":1})")
        << QStringList{"setPositionRequest", "setPosition(6,1.5,-2.25,90,-0.5,1)"};
    QTest::newRow("position, only z") << command("SET_POSITION", R"({"z":6.5})")
                                      << QStringList{"setPositionRequest", "setPosition(6.5,0,0,0,0,0)"};
    QTest::newRow("position value as text reads 0") << command("SET_POSITION", R"({"z":"6.5","x":true})")
                                                    << QStringList{"setPositionRequest", "setPosition(0,0,0,0,0,0)"};

    // The larger of "threshold" and "treshold" is used, and a negative result is clamped to 0.
    QTest::newRow("sensitivity, misspelt key larger") << command("SET_SENSITIVITY", R"({"threshold":3,"treshold":7})")
                                                      << QStringList{"setRadarSensitivity(7)"};
    QTest::newRow("sensitivity, correct key larger") << command("SET_SENSITIVITY", R"({"threshold":9,"treshold":7})")
                                                     << QStringList{"setRadarSensitivity(9)"};
    QTest::newRow("sensitivity, misspelt key alone") << command("SET_SENSITIVITY", R"({"treshold":5})")
                                                     << QStringList{"setRadarSensitivity(5)"};
    QTest::newRow("sensitivity, negative threshold alone becomes 0")
        << command("SET_SENSITIVITY", R"({"threshold":-3})") << QStringList{"setRadarSensitivity(0)"};

    // Point index n is the x of corner n and n + 8 its y. Corners go min/min, max/max, max/min,
    // min/max, and usage follows "enabled".
    QTest::newRow("limitations")
        << command("SET_LIMITATIONS", R"({"spd_x_min":-10,"spd_x_max":20.5,"spd_y_min":-1.25,"spd_y_max":1.75,)"
                                      R"("pos_x_min":5,"pos_x_max":50,"pos_y_min":-2,"pos_y_max":3.5,"enabled":true})")
        << QStringList{
               "setLimitationsRequest",
               "setPolygonSpeedParam(0,0,-10)",
               "setPolygonSpeedParam(0,1,20.5)",
               "setPolygonSpeedParam(0,2,-1.25)",
               "setPolygonSpeedParam(0,3,1.75)",
               "setPolygonTreatParam(0,0,4)",
               "setPolygonPointParam(0,0,5)",     // corner 0: x min, y min
               "setPolygonPointParam(0,8,-2)",
               "setPolygonPointParam(0,2,50)",    // corner 2: x max, y max
               "setPolygonPointParam(0,10,3.5)",
               "setPolygonPointParam(0,1,50)",    // corner 1: x max, y min
               "setPolygonPointParam(0,9,-2)",
               "setPolygonPointParam(0,3,5)",     // corner 3: x min, y max
               "setPolygonPointParam(0,11,3.5)",
               "reinitPolygons",
               "setPolygonUsage(1)",
           };
    QTest::newRow("limitations without parameters still write all and switch off")
        << command("SET_LIMITATIONS") << s_limitationsZero;

    // is_fixed true gives a first argument of 1 and scales the value by 1000000, so 1.5 becomes
    // 1500000. param_number keeps its low 8 bits: 300 - 256 = 44.
    QTest::newRow("free command, fixed-point value")
        << command("FREE_SET_COMMAND", R"({"is_fixed":true,"action":1,"param_number":300,"param_value":1.5})")
        << QStringList{"runFreeCommand(1,1,44,1500000)"};
    QTest::newRow("free command, integer value")
        << command("FREE_SET_COMMAND", R"({"is_fixed":false,"action":70,"param_number":34,"param_value":-7})")
        << QStringList{"runFreeCommand(0,70,34,-7)"};
    // Without is_fixed the value is read as an integer, so 1.5 reads 0.
    QTest::newRow("free command, fractional integer value reads 0")
        << command("FREE_SET_COMMAND", R"({"action":1,"param_number":300,"param_value":1.5})")
        << QStringList{"runFreeCommand(0,1,44,0)"};
    // Action -1 keeps its low 8 bits as 255, a missing param_number reads 0, and -1e12 scaled by
    // 1000000 saturates to the signed 32-bit minimum.
    QTest::newRow("free command, fixed-point value saturates")
        << command("FREE_SET_COMMAND", R"({"is_fixed":true,"action":-1,"param_value":-1e12})")
        << QStringList{"runFreeCommand(1,255,0,-2147483648)"};

    QTest::newRow("restart without parameters") << command("RESTART_RADAR") << QStringList{"restartRadar"};
    // With save_to_flash true only saveToFlash is emitted, without a restart; a text "true" counts
    // as false and restarts.
    QTest::newRow("restart with save only saves") << command("RESTART_RADAR", R"({"save_to_flash":true})")
                                                  << QStringList{"saveToFlash"};
    QTest::newRow("restart with save given as text restarts")
        << command("RESTART_RADAR", R"({"save_to_flash":"true"})") << QStringList{"restartRadar"};
}

// Each document emits its whole signal sequence synchronously and sends no reply.
void TestKelmJsonCommands::commands()
{
    QFETCH(QByteArray, document);
    QFETCH(QStringList, signalsEmitted);

    // Signals are expected to have been emitted by the time the call returns; nothing waits on an
    // event loop.
    m_converter->handleDataFromClient(document);
    QCOMPARE(m_log->entries(), signalsEmitted);
}

void TestKelmJsonCommands::rejectedDocuments_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("reply");

    QTest::newRow("no name") << QByteArray(R"({"count":1,"data":[{"mode":2}]})") << s_wrongStructure;
    QTest::newRow("no data") << QByteArray(R"({"name":"SET_MODE","count":1})") << s_wrongStructure;
    QTest::newRow("data is an object") << QByteArray(R"({"name":"SET_MODE","count":1,"data":{"mode":2}})")
                                       << s_wrongStructure;
    QTest::newRow("data is null") << QByteArray(R"({"name":"SET_MODE","count":1,"data":null})") << s_wrongStructure;
    QTest::newRow("unknown name and no data") << QByteArray(R"({"name":"FOO","count":1})") << s_wrongStructure;
    // A key repeated inside the parameter object rejects the whole document.
    QTest::newRow("repeated parameter key")
        << QByteArray(R"({"name":"SET_MODE","count":1,"data":[{"mode":[1],"mode":2}]})") << s_wrongStructure;

    // Count must be exactly 1 and data must hold exactly one element; a missing, text or
    // fractional count fails the same way.
    QTest::newRow("count 2") << QByteArray(R"({"name":"SET_MODE","count":2,"data":[{"mode":2}]})") << s_wrongCount;
    QTest::newRow("data empty") << QByteArray(R"({"name":"SET_MODE","count":1,"data":[]})") << s_wrongCount;
    QTest::newRow("data with two elements") << QByteArray(R"({"name":"SET_MODE","count":1,"data":[{},{}]})")
                                            << s_wrongCount;
    QTest::newRow("no count") << QByteArray(R"({"name":"SET_MODE","data":[{"mode":2}]})") << s_wrongCount;
    QTest::newRow("count as text") << QByteArray(R"({"name":"SET_MODE","count":"1","data":[{}]})") << s_wrongCount;
    QTest::newRow("count 1.5") << QByteArray(R"({"name":"SET_MODE","count":1.5,"data":[{}]})") << s_wrongCount;
    // 4294967297 is 2^32 + 1: its low 32 bits are 1, yet it is still refused.
    QTest::newRow("count whose low 32 bits are 1") << QByteArray(R"({"name":"SET_MODE","count":4294967297,"data":[{}]})")
                                                   << s_wrongCount;
    QTest::newRow("unknown name with a wrong count") << QByteArray(R"({"name":"FOO","data":[]})") << s_wrongCount;

    QTest::newRow("unknown name") << command("FOO") << s_unknownName;
    // STATE and OBJECTS are not accepted as incoming command names.
    QTest::newRow("STATE is no command") << command("STATE") << s_unknownName;
    QTest::newRow("OBJECTS is no command") << command("OBJECTS") << s_unknownName;
    QTest::newRow("empty name") << command("") << s_unknownName;
    QTest::newRow("name with a trailing space") << command("SET_MODE ") << s_unknownName;
    // A name that is not a string, including null, is treated as an unknown name rather than a
    // structure error.
    QTest::newRow("name is a number") << QByteArray(R"({"name":5,"count":1,"data":[{}]})") << s_unknownName;
    QTest::newRow("raw control character in the name, let through by the parser") << command("SET_\x01MODE")
                                                                                 << s_unknownName;
    QTest::newRow("name is null") << QByteArray(R"({"name":null,"count":1,"data":[{}]})") << s_unknownName;
}

// A rejected document gets exactly one reply and emits no command.
void TestKelmJsonCommands::rejectedDocuments()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, reply);

    m_converter->handleDataFromClient(document);
    QCOMPARE(m_log->entries(), QStringList{reply});
}

void TestKelmJsonCommands::malformedDatagrams_data()
{
    QTest::addColumn<QByteArray>("datagram");

    QTest::newRow("empty datagram") << QByteArray();
    QTest::newRow("white space only") << QByteArray(" \r\n\t ");
    QTest::newRow("empty object") << QByteArray("{}");
    // A valid command wrapped in an array is still refused; only a top-level object is accepted.
    QTest::newRow("top-level array") << QByteArray("[" + command("SET_MODE", R"({"mode":2})") + "]");
    QTest::newRow("top-level string") << QByteArray(R"("SET_MODE")");
    QTest::newRow("top-level number") << QByteArray("42");
    QTest::newRow("top-level null") << QByteArray("null");
    // chopped(2) drops the closing "]}".
    QTest::newRow("truncated object") << command("SET_MODE", R"({"mode":2})").chopped(2);
    QTest::newRow("two objects in one datagram") << command("SET_MODE") + command("SET_MODE");
    // 1e400 lies beyond the range of a double.
    QTest::newRow("number beyond the double range") << command("SET_MODE", R"({"mode":1e400})");
    QTest::newRow("invalid UTF-8 in the name") << command("SET_\xff\xfe");

    // All 256 byte values in order, including NUL and invalid UTF-8.
    QByteArray allBytes(256, '\0');
    for (int i = 0; i < allBytes.size(); ++i)
        allBytes[i] = char(i);
    QTest::newRow("every byte value") << allBytes;

    QByteArray garbage(65507, '\0'); // the largest UDP payload
    // A fixed seed gives the same random payload on every run, so any failure can be reproduced.
    QRandomGenerator random(20240506);
    for (char &byte : garbage)
        byte = char(random.bounded(256));
    QTest::newRow("largest datagram of random bytes") << garbage;

    // Deep nesting with no closing brackets, to check that deep or unfinished input still gets a
    // single reply.
    QTest::newRow("100 000 nested arrays") << QByteArray(100000, '[');
    QByteArray nestedObjects;
    for (int i = 0; i < 20000; ++i)
        nestedObjects += R"({"a":)";
    QTest::newRow("20 000 nested objects") << nestedObjects;
    // The parameter element is 5000 nested arrays, so the document is otherwise valid but is still
    // refused as a whole.
    QTest::newRow("deep nesting inside a valid command")
        << command("SET_MODE", QByteArray(5000, '[') + QByteArray(5000, ']'));
}

// Whatever arrives is answered with exactly one error reply, and the next command is handled normally.
void TestKelmJsonCommands::malformedDatagrams()
{
    QFETCH(QByteArray, datagram);

    // First the bad input must bring exactly one structure reply.
    m_converter->handleDataFromClient(datagram);
    QCOMPARE(m_log->entries(), QStringList{s_wrongStructure});

    // Clearing the log lets the follow-up command be checked on its own, confirming the converter
    // kept no state from the bad input.
    m_log->clear();
    m_converter->handleDataFromClient(command("SET_MODE", R"({"mode":2})"));
    QCOMPARE(m_log->entries(), QStringList{"setImitatorMode(2)"});
}

// Runs without a GUI application; the moc include after it is needed because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestKelmJsonCommands)
#include "tst_kelm_json_commands.moc"
