/*
 * Runs TessanJsonAdapter end to end against a fake radar server. A FakeRadar answers commands and
 * streams data, JSON commands arrive as UDP datagrams from a local socket, and a
 * JsonDatagramListener collects every document the adapter sends. init builds the server, listener
 * and adapter anew for each test, and cleanup destroys the adapter before the radar, server and
 * listener. startAdapter passes a JSON configuration whose UDP sender reports to the listener. The
 * tests cover logging and STATE reports, unusable server URLs, the radar bytes and single result
 * of each command, retries after refusals, and a radar that falls silent or an adapter that stops.
 */
#include "FakeTessanServer.h"
#include "ITessanJsonConverter.h"
#include "ITessanSerialConnectionClient.h"
#include "JsonDatagramListener.h"
#include "RadarMessageBuilder.h"
#include "RadarPacketBuilder.h"
#include "TessanJsonAdapter.h"
#include "UdpJsonSender.h"
#include "log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using R = RadarMessageBuilder;
using Rpb = RadarPacketBuilder;

// The radar's answer to one command: an acknowledgement code, or this for no answer
// and no data messages any more.
constexpr int s_fallSilent = -1;

using Answer = std::function<int(const QByteArray &command)>;

// The sensor name the fake radar reports; results and STATE reports carry it once the adapter has
// learnt it.
const QString s_sensorId = QStringLiteral("TS-4711");

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Velk message identifiers; the Kelm ones are 0x100 lower.
quint16 canId(int version, quint16 velkId)
{
    // For example 0x4F2 becomes 0x3F2 for Kelm, as the Kelm SET_CHANNEL row expects.
    return version == Rpb::Kelm ? quint16(velkId - 0x100) : velkId;
}

QByteArray stampNow()
{
    // Every batch the fake radar sends starts with a timestamp of the current time.
    return Rpb::stamp(QDateTime::currentDateTimeUtc());
}

// The hardware information as the radar tells it: four UDT parts of six characters.
QByteArray hardwareInfoGroup(int version, const QByteArray &text)
{
    // Each part holds six characters with the first in the lowest byte; short text is padded with
    // zero bytes, and text past 24 characters is dropped. "TS-4711" gives "TS-471", then "1" and
    // five zeros, then two all-zero parts.
    QByteArray records;
    for (int part = 0; part < 4; ++part) {
        const QByteArray six = text.mid(6 * part, 6).leftJustified(6, '\0', true);
        quint64 data = 0;
        for (int i = 0; i < 6; ++i)
            data |= quint64(quint8(six.at(i))) << (8 * i);
        records += R::udt(canId(version, 0x500), quint16(0x6A + part), data);
    }
    return records;
}

// Plays the radar behind the fake radar server: while on air, a data message with
// a new cycle number every tick, and a response message with an acknowledgement
// for every command the adapter sends. Hardware information requests are always
// confirmed and answered with the sensor's name.
class FakeRadar
{
public:
    FakeRadar(FakeTessanServer &server, int version)
        : m_server(server)
        , m_version(version)
        , m_hardwareInfoRequest(R::record(canId(version, 0x4F2), hex("00002000 00 02 28 00")))
    {
        // Data and answers go out every 20 ms.
        m_timer.setInterval(20);
        // The connection's context is the timer, so it ends when the FakeRadar is destroyed.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { tick(); });
        m_timer.start();
    }

    void setAnswer(const Answer &answer) { m_answer = answer; }
    void setAnswersHardwareInfo(bool answers) { m_answersHardwareInfo = answers; }
    void setOnAir(bool onAir) { m_onAir = onAir; }

    // Every attempt of every command but the hardware information requests, as received.
    QList<QByteArray> commands() const
    {
        // The server records every command it receives; removeAll drops every copy of the hardware
        // request, so retries of it are not counted either.
        QList<QByteArray> commands = m_server.commands();
        commands.removeAll(m_hardwareInfoRequest);
        return commands;
    }

private:
    void tick()
    {
        const QList<QByteArray> received = m_server.commands();
        // m_seen advances even while off air, so each command is looked at once, and commands that
        // arrive during silence are never answered later.
        for (; m_seen < received.size(); ++m_seen) {
            if (m_onAir)
                answer(received.at(m_seen));
        }
        if (m_onAir) {
            // The cycle is incremented first, so the first data message carries cycle 1.
            m_server.sendBinary(stampNow() + R::cycle(canId(m_version, 0x601), ++m_cycle)
                                + R::record(canId(m_version, 0x610), hex("14524B3CE8FA1F9C")));
        }
    }

    void answer(const QByteArray &command)
    {
        const quint16 ackId = canId(m_version, 0x4F0);
        // Hardware requests bypass the answer function, so s_fallSilent cannot be triggered by
        // them.
        if (command == m_hardwareInfoRequest) {
            if (!m_answersHardwareInfo)
                return;
            m_server.sendBinary(stampNow() + R::ack(ackId, 0) + hardwareInfoGroup(m_version, s_sensorId.toLatin1()));
            return;
        }
        // Without an answer function every command is confirmed with code 0.
        const int code = m_answer ? m_answer(command) : 0;
        // Going silent also stops the data messages in tick(), and later commands from the same
        // batch go unanswered.
        if (code == s_fallSilent)
            m_onAir = false;
        else
            m_server.sendBinary(stampNow() + R::ack(ackId, quint8(code)));
    }

    FakeTessanServer &m_server;
    const int m_version;
    const QByteArray m_hardwareInfoRequest;
    QTimer m_timer;
    Answer m_answer;
    bool m_onAir = true;
    bool m_answersHardwareInfo = true;
    int m_seen = 0;
    quint32 m_cycle = 0;
};

// Which of the three radar messages of a position (0 to 2) `command` is, or -1.
int positionMessage(const QByteArray &command)
{
    // Only 11-byte records with the Velk position identifier and length 8 count; the message index
    // is the high four bits of the first data byte.
    if (command.size() != 11 || !command.startsWith(hex("04A008")))
        return -1;
    return quint8(command.at(3)) >> 4;
}

// Refuses the first `count` commands with `code`, then confirms.
Answer refuseFirst(int count, int code)
{
    // The lambda's copy of count is decremented on each call, so refuseFirst(1, 7) answers 7 once
    // and then 0 forever.
    return [count, code](const QByteArray &) mutable { return count-- > 0 ? code : 0; };
}

// Collects the log lines; everything but debug lines goes on to the test's own handler.
class LogRecorder
{
public:
    LogRecorder()
    {
        // The lines are static because the handler is a plain function, so only one recorder
        // should exist at a time.
        s_lines.clear();
        // The previous handler is kept to forward messages to and is put back in the destructor.
        s_previous = qInstallMessageHandler(&LogRecorder::handle);
    }
    ~LogRecorder() { qInstallMessageHandler(s_previous); }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    QStringList lines() const { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        s_lines.append(message);
        // Debug lines are recorded but not forwarded, so a test that turns debug on does not flood
        // the test output.
        if (type != QtDebugMsg && s_previous)
            s_previous(type, context, message);
    }

    static QStringList s_lines;
    static QtMessageHandler s_previous;
};

QStringList LogRecorder::s_lines;
QtMessageHandler LogRecorder::s_previous = nullptr;

QJsonObject command(const QString &name, const QJsonObject &parameters = {})
{
    // Commands carry name, count 1 and a data array with one parameters object.
    return QJsonObject{{"name", name}, {"count", 1}, {"data", QJsonArray{parameters}}};
}

QJsonObject result(const QString &name, bool ok)
{
    // Expected result document: the outcome flag and the sensor name inside a one-element data
    // array.
    return QJsonObject{{"name", name}, {"count", 1}, {"data", QJsonArray{QJsonObject{{"result", ok}, {"sensor_id", s_sensorId}}}}};
}

// Documents as compact text, so that a failed comparison shows them.
QStringList texts(const QList<QJsonObject> &documents)
{
    QStringList texts;
    for (const QJsonObject &document : documents)
        texts.append(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
    return texts;
}

QList<QByteArray> repeated(int count, const QByteArray &message)
{
    // The radar bytes expected when one message is sent count times.
    return QVector<QByteArray>(count, message).toList();
}

} // namespace

// Registers Answer so it can be a test column.
Q_DECLARE_METATYPE(Answer)

class TestJsonAdapter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectionAndRadarStateAreLogged();
    void unusableServer_data();
    void unusableServer();
    void commandResults_data();
    void commandResults();
    void setPositionResult_data();
    void setPositionResult();
    void positionCommandsCancelledWithRadar();
    void setLimitationsResult_data();
    void setLimitationsResult();
    void stopAnswersACommandStillInFlight();
    void unansweredHardwareRequestIsNotRepeated();

private:
    bool startAdapter(const QString &serverUrl, int protocol = Rpb::Velk);
    bool startWorkingRadar(int protocol = Rpb::Velk);
    int stateCount(int code) const;
    void send(const QJsonObject &document);
    bool fence();
    void noteRadarCommandsOnArrival(const QString &name);

    std::unique_ptr<FakeTessanServer> m_server;
    std::unique_ptr<JsonDatagramListener> m_listener;
    std::unique_ptr<TessanJsonAdapter> m_adapter;
    std::unique_ptr<FakeRadar> m_radar;
    QUdpSocket m_peer;
    quint16 m_adapterPort = 0;
    QString m_notedName;
    QList<int> m_commandsOnArrival;
};

void TestJsonAdapter::initTestCase()
{
    // Every radar command is traced at debug level; the test that reads the traces turns them on.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
}

void TestJsonAdapter::init()
{
    m_server = std::make_unique<FakeTessanServer>();
    QVERIFY(m_server->listen());
    m_listener = std::make_unique<JsonDatagramListener>();
    QVERIFY(m_listener->bind());
    m_notedName.clear();
    m_commandsOnArrival.clear();
    // A document is noted only once a name is set, and the lambda then reads m_radar, which must
    // exist by then.
    connect(m_listener.get(), &JsonDatagramListener::documentReceived, this, [this](const QJsonObject &document) {
        if (!m_notedName.isEmpty() && document.value(QStringLiteral("name")).toString() == m_notedName)
            m_commandsOnArrival.append(m_radar->commands().size());
    });
    m_adapter = std::make_unique<TessanJsonAdapter>();
}

void TestJsonAdapter::cleanup()
{
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // The adapter goes first, while the radar and server it talks to still exist.
    m_adapter.reset();
    m_radar.reset();
    m_server.reset();
    m_listener.reset();
}

bool TestJsonAdapter::startAdapter(const QString &serverUrl, int protocol)
{
    // The adapter's real port is read back from its UdpJsonSender below, and a zero port counts as
    // failure.
    const QJsonObject config{
        {"server_url", serverUrl},
        {"sender_type", 0},
        {"json_format", 1},
        {"radar_protocol", protocol},
        {"udp_sender", QJsonObject{{"binding_port", 0},
                                   {"listeners", QJsonArray{QJsonObject{{"address", "127.0.0.1"},
                                                                        {"port", m_listener->port()}}}}}},
    };
    if (!m_adapter->start(QJsonDocument(config).toJson()))
        return false;
    // qobject_cast gives null for any other sender type, which leaves port 0 and a false result.
    const auto *sender = qobject_cast<UdpJsonSender *>(m_adapter->sender());
    m_adapterPort = sender ? sender->localPort() : 0;
    return m_adapterPort != 0;
}

// Starts the adapter against a radar that works and has told its hardware information.
bool TestJsonAdapter::startWorkingRadar(int protocol)
{
    // The radar is created before the adapter starts, so it answers the very first commands.
    m_radar = std::make_unique<FakeRadar>(*m_server, protocol);
    if (!startAdapter(m_server->url().toString(), protocol))
        return false;
    // STATE code 2 follows "is working" in the logged milestones; the wait also needs the
    // converter to hold the sensor name.
    return QTest::qWaitFor(
        [this] { return stateCount(2) > 0 && m_adapter->converter()->hardwareInfo() == s_sensorId; }, 10000);
}

int TestJsonAdapter::stateCount(int code) const
{
    int count = 0;
    for (const QJsonObject &state : m_listener->named(QStringLiteral("STATE")))
        count += state.value(QStringLiteral("state_code")).toInt(-100) == code ? 1 : 0;
    return count;
}

void TestJsonAdapter::send(const QJsonObject &document)
{
    m_peer.writeDatagram(QJsonDocument(document).toJson(QJsonDocument::Compact), QHostAddress::LocalHost,
                         m_adapterPort);
}

// Waits for the reply to a malformed datagram: whatever the adapter sent before it has arrived.
bool TestJsonAdapter::fence()
{
    const int errors = m_listener->errors().size();
    // "[]" is not a JSON object, so the adapter answers with an error; errors are counted first so
    // only a new one ends the wait.
    m_peer.writeDatagram(QByteArray("[]"), QHostAddress::LocalHost, m_adapterPort);
    return QTest::qWaitFor([this, errors] { return m_listener->errors().size() > errors; }, 5000);
}

// From now on, notes for every document named `name` how many radar commands the radar had
// received when it arrived.
void TestJsonAdapter::noteRadarCommandsOnArrival(const QString &name)
{
    m_notedName = name;
    m_commandsOnArrival.clear();
}

void TestJsonAdapter::connectionAndRadarStateAreLogged()
{
    // Turns on the debug lines that carry the sent documents; cleanup turns them off again.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    LogRecorder log;
    m_adapter->setPrintDebugEnabled(true);
    QVERIFY(startWorkingRadar());
    // A second start while running must fail.
    QVERIFY(!m_adapter->start(QByteArray("{}")));
    // Only the reports at state changes, not the periodic ones.
    m_adapter->converter()->setStateReportInterval(3600 * 1000);

    m_radar->setOnAir(false);
    // Going off air must give exactly one STATE 0 report within the offline time-out plus a
    // margin.
    QTRY_COMPARE_WITH_TIMEOUT(stateCount(0), 1, ITessanClient::s_offlineTimeoutMs + 3000);

    // The state is logged before its report goes out.
    const QStringList milestones{
        QStringLiteral("Connecting to VELK Tessan Server (%1).").arg(highlight(m_server->url().toString())),
        QStringLiteral("Connected."),
        QStringLiteral("VELK Tessan is working."),
        QStringLiteral("STATE 2"),
        QStringLiteral("VELK Tessan is offline."),
        QStringLiteral("STATE 0"),
    };
    QStringList seen;
    for (const QString &line : log.lines()) {
        // Sent documents are logged as "TX " followed by their JSON text.
        const QJsonObject document =
            line.startsWith(QLatin1String("TX ")) ? QJsonDocument::fromJson(line.mid(3).toUtf8()).object() : QJsonObject();
        if (document.value(QStringLiteral("name")) == QStringLiteral("STATE"))
            seen.append(QStringLiteral("STATE %1").arg(document.value(QStringLiteral("state_code")).toInt()));
        else if (milestones.contains(line))
            seen.append(line);
    }
    QCOMPARE(seen, milestones);

    // What went out is what the listener got, state by state.
    const QList<QJsonObject> states = m_listener->named(QStringLiteral("STATE"));
    // With periodic reports pushed an hour away, only the two state-change reports exist: working
    // first, then offline.
    QCOMPARE(states.size(), 2);
    QCOMPARE(states.at(0).value(QStringLiteral("state_code")).toInt(), 2);
    // The working report went out before the hardware name was known, so its sensor_id is empty.
    QCOMPARE(states.at(0).value(QStringLiteral("sensor_id")).toString(), QString());
    QCOMPARE(states.at(1).value(QStringLiteral("state_code")).toInt(), 0);
    QCOMPARE(states.at(1).value(QStringLiteral("sensor_id")).toString(), s_sensorId);
}

void TestJsonAdapter::unusableServer_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("connecting");
    QTest::addColumn<QString>("line");

    // The server is destroyed when this function returns, leaving a port that nobody listens on.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QString nobody = QStringLiteral("ws://127.0.0.1:%1").arg(closed.serverPort());
    QTest::newRow("nobody listening") << nobody << true << QStringLiteral("#EUnable to connect.");
    // The unclosed bracket makes the URL invalid; the adapter still starts but never tries to
    // connect.
    const QString invalid = QStringLiteral("ws://[::1");
    QTest::newRow("invalid URL")
        << invalid << false
        << QStringLiteral("#EThe server URL %1 is not valid; no connection to VELK Tessan Server will be made.")
               .arg(highlight(invalid));
}

void TestJsonAdapter::unusableServer()
{
    QFETCH(QString, url);
    QFETCH(bool, connecting);
    QFETCH(QString, line);

    LogRecorder log;
    QVERIFY(startAdapter(url));
    // Fast reports let the two offline reports arrive quickly.
    m_adapter->converter()->setStateReportInterval(50);
    QTRY_VERIFY(log.lines().contains(line));
    const QString connectingLine = QStringLiteral("Connecting to VELK Tessan Server (%1).").arg(highlight(url));
    QCOMPARE(log.lines().contains(connectingLine), connecting);

    // The adapter runs on and reports the radar offline.
    QTRY_VERIFY(stateCount(0) >= 2);
    // The radar was never reached, so no sensor name is known.
    QCOMPARE(m_listener->named(QStringLiteral("STATE")).first().value(QStringLiteral("sensor_id")).toString(), QString());
}

void TestJsonAdapter::commandResults_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<int>("ackCode");
    QTest::addColumn<QByteArray>("radarMessage");
    QTest::addColumn<int>("sends");
    QTest::addColumn<QJsonObject>("result");

    const auto row = [](const char *tag, const QJsonObject &document, int ackCode, const char *message,
                        const QJsonObject &result, int protocol = Rpb::Velk) {
        // A confirmed command goes out once; a refused one goes out at every one of its
        // s_commandRetries attempts.
        const int sends = ackCode == 0 ? 1 : ITessanSerialConnectionClient::s_commandRetries;
        QTest::newRow(tag) << protocol << document << ackCode << hex(message) << sends << result;
    };

    row("SET_MODE in lower case", command("set_mode", {{"mode", 2}}), 0, "04F2 08 00000002 97 04 00 00",
        result("SET_MODE", true));
    row("SET_FAKE_TARGETS", command("SET_FAKE_TARGETS", {{"enabled", true}}), 0, "04F2 08 00000001 00 04 44 00",
        result("SET_FAKE_TARGETS", true));
    // The expected bytes carry 7, the value given as "treshold", not the 3 given as "threshold".
    row("SET_SENSITIVITY", command("SET_SENSITIVITY", {{"threshold", 3}, {"treshold", 7}}), 0,
        "04F2 08 00000007 94 00 04 00", result("SET_SENSITIVITY", true));
    row("SET_CHANNEL confirmed", command("SET_CHANNEL", {{"channel_id", 7}}), 0, "04F2 08 00000007 41 00 24 00",
        result("SET_CHANNEL", true));
    row("SET_CHANNEL refused at every attempt", command("SET_CHANNEL", {{"channel_id", 7}}), 3,
        "04F2 08 00000007 41 00 24 00", result("SET_CHANNEL", false));
    // In fixed-point form 1.5 becomes 0x0016E360, which is 1500000.
    row("FREE_SET_COMMAND fixed-point",
        command("FREE_SET_COMMAND", {{"is_fixed", true}, {"action", 0x46}, {"param_number", 0x22}, {"param_value", 1.5}}),
        0, "04F2 08 0016E360 46 01 22 00", result("FREE_SET_COMMAND", true));
    // An integer value of -2 goes out as the 32-bit two's complement FFFFFFFE.
    row("FREE_SET_COMMAND integer, refused",
        command("FREE_SET_COMMAND", {{"is_fixed", false}, {"action", 1}, {"param_number", 300}, {"param_value", -2}}),
        9, "04F2 08 FFFFFFFE 01 00 2C 00", result("FREE_SET_COMMAND", false));
    // The saving and non-saving restarts differ only in one byte of the message.
    row("RESTART_RADAR saving to flash", command("RESTART_RADAR", {{"save_to_flash", true}}), 0,
        "04F2 08 00000000 88 00 00 00", result("RESTART_RADAR", true));
    row("RESTART_RADAR saving refused", command("RESTART_RADAR", {{"save_to_flash", true}}), 1,
        "04F2 08 00000000 88 00 00 00", result("RESTART_RADAR", false));
    row("RESTART_RADAR without saving", command("RESTART_RADAR"), 0, "04F2 08 00000000 81 00 00 00",
        result("RESTART_RADAR", true));
    row("kelm: SET_CHANNEL", command("SET_CHANNEL", {{"channel_id", 7}}), 0, "03F2 08 00000007 41 00 24 00",
        result("SET_CHANNEL", true), Rpb::Kelm);
}

void TestJsonAdapter::commandResults()
{
    QFETCH(int, protocol);
    QFETCH(QJsonObject, document);
    QFETCH(int, ackCode);
    QFETCH(QByteArray, radarMessage);
    QFETCH(int, sends);
    QFETCH(QJsonObject, result);

    QVERIFY(startWorkingRadar(protocol));
    // Every command, each retry included, gets the same code.
    m_radar->setAnswer([ackCode](const QByteArray &) { return ackCode; });
    const QString name = result.value(QStringLiteral("name")).toString();
    send(document);
    QTRY_VERIFY_WITH_TIMEOUT(!m_listener->named(name).isEmpty(), 10000);
    // Waiting for the fence lets any second result arrive before the comparison.
    QVERIFY(fence());
    QCOMPARE(texts(m_listener->named(name)), texts({result}));
    // This counts the attempts: one when confirmed, s_commandRetries when refused.
    QCOMPARE(m_radar->commands(), repeated(sends, radarMessage));
}

void TestJsonAdapter::setPositionResult_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("sends");
    QTest::addColumn<bool>("ok");

    const Answer confirm = [](const QByteArray &) { return 0; };
    // Refuses only the second position message, at every attempt.
    const Answer refuseSecond = [](const QByteArray &command) { return positionMessage(command) == 1 ? 7 : 0; };
    // Three position messages, each confirmed once; one refusal adds one more send.
    QTest::newRow("all six values confirmed") << confirm << 3 << true;
    QTest::newRow("one message refused once, then confirmed") << refuseFirst(1, 7) << 4 << true;
    // Each extra attempt of the refused message adds one send to the three.
    QTest::newRow("one message refused at every attempt")
        << refuseSecond << 3 + ITessanSerialConnectionClient::s_commandRetries - 1 << false;
}

void TestJsonAdapter::setPositionResult()
{
    QFETCH(Answer, answer);
    QFETCH(int, sends);
    QFETCH(bool, ok);

    QVERIFY(startWorkingRadar());
    m_radar->setAnswer(answer);
    noteRadarCommandsOnArrival(QStringLiteral("SET_POSITION"));

    send(command("SET_POSITION", {{"x", 1.5}, {"y", -2.25}, {"z", 6}, {"xy", 90}, {"xz", -0.5}, {"yz", 1}}));
    QTRY_VERIFY_WITH_TIMEOUT(!m_commandsOnArrival.isEmpty(), 10000);
    QVERIFY(fence());
    // One result, once the radar has answered every attempt of all three messages.
    QCOMPARE(texts(m_listener->named(QStringLiteral("SET_POSITION"))), texts({result("SET_POSITION", ok)}));
    QCOMPARE(m_commandsOnArrival, QList<int>{sends});
    QCOMPARE(m_radar->commands().size(), sends);
}

void TestJsonAdapter::positionCommandsCancelledWithRadar()
{
    QVERIFY(startWorkingRadar());
    // The second position message silences the radar, so it is never answered.
    m_radar->setAnswer([](const QByteArray &command) { return positionMessage(command) == 1 ? s_fallSilent : 0; });
    send(command("SET_POSITION", {{"z", 6.5}}));
    QTRY_COMPARE_WITH_TIMEOUT(stateCount(0), 1, ITessanClient::s_offlineTimeoutMs + 5000);
    QVERIFY(fence());
    // No result is sent for the cancelled command, and the test expects the command queue emptied.
    QVERIFY(m_listener->named(QStringLiteral("SET_POSITION")).isEmpty());
    QCOMPARE(m_adapter->client()->queuedCommandCount(), 0);

    // The radar comes back; a new request is counted afresh.
    m_radar->setAnswer({});
    m_radar->setOnAir(true);
    // A second working report shows the radar is back.
    QTRY_COMPARE_WITH_TIMEOUT(stateCount(2), 2, 5000);
    noteRadarCommandsOnArrival(QStringLiteral("SET_POSITION"));
    send(command("SET_POSITION", {{"z", 6.5}}));
    QTRY_VERIFY_WITH_TIMEOUT(!m_commandsOnArrival.isEmpty(), 10000);
    QVERIFY(fence());
    QCOMPARE(texts(m_listener->named(QStringLiteral("SET_POSITION"))), texts({result("SET_POSITION", true)}));
    // The result came with the last of the three messages.
    QTRY_COMPARE(m_adapter->client()->queuedCommandCount(), 0);
    // The result must have arrived when the radar had every message of the new request.
    QCOMPARE(m_commandsOnArrival, QList<int>{m_radar->commands().size()});
}

void TestJsonAdapter::setLimitationsResult_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("ok");

    // Polygon usage is recognised by two bytes at offset 7 of the command.
    const auto isPolygonUsage = [](const QByteArray &command) { return command.mid(7, 2) == hex("4604"); };
    QTest::newRow("all fifteen confirmed") << Answer([](const QByteArray &) { return 0; }) << true;
    // Refusing the first s_commandRetries commands refuses every attempt of the first message.
    QTest::newRow("first refused at every attempt")
        << refuseFirst(ITessanSerialConnectionClient::s_commandRetries, 5) << false;
    QTest::newRow("last (polygon usage) refused at every attempt")
        << Answer([isPolygonUsage](const QByteArray &command) { return isPolygonUsage(command) ? 5 : 0; }) << false;
}

void TestJsonAdapter::setLimitationsResult()
{
    QFETCH(Answer, answer);
    QFETCH(bool, ok);

    QVERIFY(startWorkingRadar());
    m_radar->setAnswer(answer);
    noteRadarCommandsOnArrival(QStringLiteral("SET_LIMITATIONS"));

    send(command("SET_LIMITATIONS", {{"spd_x_min", -30}, {"spd_x_max", 30}, {"spd_y_min", -5}, {"spd_y_max", 5},
                                     {"pos_x_min", -10}, {"pos_x_max", 10}, {"pos_y_min", 20}, {"pos_y_max", 150},
                                     {"enabled", true}}));
    QTRY_VERIFY_WITH_TIMEOUT(!m_commandsOnArrival.isEmpty(), 20000);
    QVERIFY(fence());

    // A message refused at every attempt adds s_commandRetries - 1 sends; the other fourteen are
    // still sent.
    const int sends = ok ? 15 : 15 + ITessanSerialConnectionClient::s_commandRetries - 1;
    QCOMPARE(texts(m_listener->named(QStringLiteral("SET_LIMITATIONS"))), texts({result("SET_LIMITATIONS", ok)}));
    QCOMPARE(m_commandsOnArrival, QList<int>{sends});
    const QList<QByteArray> commands = m_radar->commands();
    QCOMPARE(commands.size(), sends);
    // Repeats are identical and the fifteen messages all differ.
    QCOMPARE(QSet<QByteArray>(commands.cbegin(), commands.cend()).size(), 15);
}

// A command whose own time limit outlasts the stop's is cut short, and its
// client still hears that it failed.
void TestJsonAdapter::stopAnswersACommandStillInFlight()
{
    // No FakeRadar is made, so the server never answers.
    QVERIFY(startAdapter(m_server->url().toString()));
    QTRY_VERIFY(m_adapter->client()->isConnected());
    // The command's time-out is ten times the stop time-out, so only the stop can end it.
    m_adapter->client()->setCommandTimeout(10 * TessanJsonAdapter::s_stopTimeoutMs);
    send(command("SET_MODE", {{"mode", 2}}));
    QTRY_COMPARE(m_server->commands().size(), 1); // and the server never answers

    QSignalSpy stopped(m_adapter.get(), &TessanJsonAdapter::stopped);
    m_adapter->stop();
    // The adapter must stop within twice its stop time-out.
    QVERIFY(stopped.wait(2 * TessanJsonAdapter::s_stopTimeoutMs));
    // The sensor name was never learnt, so the failed result carries an empty sensor_id.
    const QJsonObject failed{{"name", "SET_MODE"}, {"count", 1},
                             {"data", QJsonArray{QJsonObject{{"result", false}, {"sensor_id", ""}}}}};
    QTRY_COMPARE(texts(m_listener->named(QStringLiteral("SET_MODE"))), texts({failed}));
    // No retry goes out while stopping.
    QCOMPARE(m_server->commands().size(), 1);
}

// While the radar works without naming its hardware, every state report asks for
// it; a request still waiting for its answer must not be queued again.
void TestJsonAdapter::unansweredHardwareRequestIsNotRepeated()
{
    m_radar = std::make_unique<FakeRadar>(*m_server, Rpb::Velk);
    m_radar->setAnswersHardwareInfo(false);
    QVERIFY(startAdapter(m_server->url().toString(), Rpb::Velk));
    QTRY_VERIFY_WITH_TIMEOUT(stateCount(2) > 0, 10000);
    // Reports every 50 ms, each of which asks for the hardware information.
    m_adapter->converter()->setStateReportInterval(50);

    // Twenty reports within the first attempt's time-out of 900 ms.
    const int reports = m_listener->named(QStringLiteral("STATE")).size();
    // Twenty more reports, each a chance to queue another request.
    QTRY_VERIFY_WITH_TIMEOUT(m_listener->named(QStringLiteral("STATE")).size() >= reports + 20, 5000);
    // Only the single hardware request may be waiting.
    QCOMPARE(m_adapter->client()->queuedCommandCount(), 1);
    QVERIFY(m_adapter->client()->isRadarCommandQueued(TessanJsonAdapter::s_getHardwareInfoCommand));
}

QTEST_GUILESS_MAIN(TestJsonAdapter)
#include "tst_json_adapter.moc"
