// The whole chain against a radar that refuses every command packet: the
// adapter tries each radar command a few times, then reports the client
// command failed, and the data keeps flowing. One chain per protocol version
// (the first argument).

#include "ProgramChain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

namespace {

// Starts a chain whose simulator refuses every command packet with a fixed code, waits until the
// radar works, then sends each row's client command. Each row checks the failed result, the
// refusals in the simulator's log, and that data still flows. All rows share the chain from
// initTestCase. cleanup prints the logs after a failed row, and cleanupTestCase fails if a process
// stopped.
constexpr int s_refuseCode = 42;
// The adapter's attempts per radar command.
constexpr int s_attempts = 5;

constexpr int s_workingTimeoutMs = 60000;
constexpr int s_documentTimeoutMs = 15000;
// Longer than the working wait, since every attempt of every radar command is refused before the
// failure is reported.
constexpr int s_resultTimeoutMs = 60000;

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestRefusingRadarChain : public QObject
{
    Q_OBJECT

public:
    explicit TestRefusingRadarChain(ProgramChain::Protocol protocol)
        : m_protocol(protocol)
    {
    }

private slots:
    void initTestCase();
    void refusedCommandFails_data();
    void refusedCommandFails();
    void cleanup();
    void cleanupTestCase();

private:
    ProgramChain::Protocol m_protocol;
    std::unique_ptr<ProgramChain> m_chain;
};

void TestRefusingRadarChain::initTestCase()
{
    m_chain = std::make_unique<ProgramChain>(m_protocol);
    // A refusal period of 1 refuses every command packet, including the adapter's hardware
    // request.
    QVERIFY2(m_chain->start({QStringLiteral("--refuse-every"), QStringLiteral("1"), QStringLiteral("--refuse-code"),
                             QString::number(s_refuseCode)}),
             qPrintable(m_chain->failure()));
    // No cleanup() follows a failed initTestCase.
    const auto printLogsOnFailure = qScopeGuard([this] {
        if (QTest::currentTestFailed())
            m_chain->printLogs();
    });
    QTRY_VERIFY_WITH_TIMEOUT(m_chain->listener().find(DocumentListener::state(2)) >= 0, s_workingTimeoutMs);
}

void TestRefusingRadarChain::refusedCommandFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonObject>("parameters");
    // How many radar command packets the client command turns into.
    QTest::addColumn<int>("radarCommands");

    QTest::newRow("channel") << QStringLiteral("SET_CHANNEL") << QJsonObject{{QStringLiteral("channel_id"), 4}} << 1;
    QTest::newRow("position, three setup messages")
        << QStringLiteral("SET_POSITION")
        << QJsonObject{{QStringLiteral("x"), 1}, {QStringLiteral("y"), 2}, {QStringLiteral("z"), 7}} << 3;
    // With empty parameters.
    QTest::newRow("restart") << QStringLiteral("RESTART_RADAR") << QJsonObject() << 1;
}

void TestRefusingRadarChain::refusedCommandFails()
{
    QFETCH(QString, name);
    QFETCH(QJsonObject, parameters);
    QFETCH(int, radarCommands);

    DocumentListener &listener = m_chain->listener();
    const int outputMark = m_chain->simulator().standardOutput().size();
    // Only results after this index count, so a reply from an earlier row is ignored.
    const int sentIndex = listener.count();
    m_chain->sendCommand(ProgramChain::command(name, parameters));
    QTRY_VERIFY_WITH_TIMEOUT(listener.find(DocumentListener::named(name), sentIndex) >= 0, s_resultTimeoutMs);
    const int resultIndex = listener.find(DocumentListener::named(name), sentIndex);
    // The hardware request was refused as well, so the radar has no name.
    const QJsonObject expected{
        {QStringLiteral("name"), name},
        {QStringLiteral("count"), 1},
        {QStringLiteral("data"),
         QJsonArray{QJsonObject{{QStringLiteral("result"), false}, {QStringLiteral("sensor_id"), QString()}}}}};
    QCOMPARE(compact(listener.at(resultIndex).object), compact(expected));

    // Every attempt was refused with the code; none was carried out.
    const QString refusal = QStringLiteral("refused with code %1").arg(s_refuseCode);
    const QString output = m_chain->simulator().standardOutput().mid(outputMark);
    // Refusals counted only in the output written since this row's command was sent.
    QVERIFY2(output.count(refusal) >= radarCommands * s_attempts, qPrintable(output));
    // Searches the whole output since start, so no command, the hardware request included, may
    // ever have been carried out.
    QVERIFY(!m_chain->simulator().standardOutput().contains(QStringLiteral(": done.")));
    QVERIFY(!m_chain->simulator().standardOutput().contains(QStringLiteral("Radar restarting")));

    // The radar goes on working.
    QTRY_VERIFY_WITH_TIMEOUT(listener.find(DocumentListener::named(QStringLiteral("OBJECTS")), resultIndex) >= 0,
                             s_documentTimeoutMs);
    // The refusals must not make the adapter report the radar offline.
    QCOMPARE(listener.find(DocumentListener::state(0), sentIndex), -1);
}

void TestRefusingRadarChain::cleanup()
{
    if (QTest::currentTestFailed())
        m_chain->printLogs();
}

void TestRefusingRadarChain::cleanupTestCase()
{
    if (m_chain && !m_chain->allRunning())
        m_chain->printLogs();
    QVERIFY(!m_chain || m_chain->allRunning());
    m_chain.reset();
}

int main(int argc, char *argv[])
{
    return chainTestMain<TestRefusingRadarChain>(argc, argv);
}

#include "tst_refusing_radar_chain.moc"
