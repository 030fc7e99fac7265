// The whole chain from the shipped configurations, with a radar that behaves:
// it is found, its frames reach the listener in order, and a command is
// answered at its first attempt. Radars with faults: tst_faulty_radar_chain.

#include "ITessanClient.h"
#include "ProgramChain.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

namespace {

// The simulated radar's answer to the hardware information request.
const QString s_simulatorHardware = QStringLiteral("RADAR-SIM HW rev.1");

// Generous limits: the chain may run in a sanitizer build on a loaded machine.
constexpr int s_workingTimeoutMs = 60000;
constexpr int s_documentTimeoutMs = 15000;

bool isIsoTime(const QJsonValue &value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs).isValid();
}

} // namespace

class TestAdapterChain : public QObject
{
    Q_OBJECT

private slots:
    void radarToListenerAndBack_data();
    void radarToListenerAndBack();
};

void TestAdapterChain::radarToListenerAndBack_data()
{
    QTest::addColumn<int>("protocol");

    QTest::newRow("Velk radar") << int(ProgramChain::Velk);
    QTest::newRow("Kelm radar") << int(ProgramChain::Kelm);
}

void TestAdapterChain::radarToListenerAndBack()
{
    QFETCH(int, protocol);

    ProgramChain chain{ProgramChain::Protocol(protocol)};
    QVERIFY2(chain.start(), qPrintable(chain.failure()));
    const auto printLogsOnFailure = qScopeGuard([&chain] {
        if (QTest::currentTestFailed())
            chain.printLogs();
    });
    DocumentListener &listener = chain.listener();
    const auto named = &DocumentListener::named;

    // The radar is found and reported working.
    const DocumentListener::Predicate isWorkingState = DocumentListener::state(2);
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(isWorkingState) >= 0, qPrintable(chain.logs()), s_workingTimeoutMs);
    const QJsonObject working = listener.at(listener.find(isWorkingState)).object;
    QVERIFY2(isIsoTime(working.value(QStringLiteral("state_time"))), qPrintable(QJsonDocument(working).toJson()));
    QVERIFY(working.value(QStringLiteral("sensor_id")).isString());
    // A protocol mismatch anywhere in the chain would show as state -1.
    QCOMPARE(listener.find(DocumentListener::state(-1)), -1);

    // Frames with road objects arrive, and once the adapter has asked the radar
    // for its hardware through the chain, the rows name it.
    const auto isIdentifiedFrame = [named](const QJsonObject &object) {
        const QJsonArray rows = object.value(QStringLiteral("rows_data")).toArray();
        return named(QStringLiteral("OBJECTS"))(object) && !rows.isEmpty()
               && rows.at(0).toObject().value(QStringLiteral("sensor_id")).toString() == s_simulatorHardware;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(isIdentifiedFrame) >= 0, qPrintable(chain.logs()), s_documentTimeoutMs);
    const QJsonObject frame = listener.at(listener.find(isIdentifiedFrame)).object;
    const QByteArray frameText = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    QCOMPARE(frame.value(QStringLiteral("protocol_version")).toString(), QStringLiteral("1.0"));
    QVERIFY2(isIsoTime(frame.value(QStringLiteral("frame_time"))), frameText.constData());
    const QJsonArray rows = frame.value(QStringLiteral("rows_data")).toArray();
    QCOMPARE(frame.value(QStringLiteral("rows")).toInt(), rows.size());
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        QVERIFY2(isIsoTime(row.value(QStringLiteral("time"))), frameText.constData());
        QCOMPARE(row.value(QStringLiteral("lane")).toInt(), -1);
        QVERIFY2(row.value(QStringLiteral("obj_id")).isDouble(), frameText.constData());
        QVERIFY2(QStringList({"N", "A", "B", "C", "E"}).contains(row.value(QStringLiteral("obj_class")).toString()),
                 frameText.constData());
        for (const char *key : {"obj_length", "point_x", "point_y", "heading"})
            QVERIFY2(row.value(QLatin1String(key)).isDouble(), frameText.constData());
        QVERIFY(qFuzzyCompare(1.0 + row.value(QStringLiteral("obj_speed")).toDouble(),
                              1.0 + row.value(QStringLiteral("obj_speed_mps")).toDouble() * 3.6));
    }

    // Frames come in radar order: the cycle number never goes back. (A command
    // response is reported as a frame too, repeating the last cycle number.)
    qint64 lastCycle = -1;
    for (int i = listener.find(named(QStringLiteral("OBJECTS"))); i >= 0;
         i = listener.find(named(QStringLiteral("OBJECTS")), i + 1)) {
        const qint64 cycle = qint64(listener.at(i).object.value(QStringLiteral("cycle_id")).toDouble());
        QVERIFY2(cycle >= lastCycle, qPrintable(QStringLiteral("cycle %1 after %2").arg(cycle).arg(lastCycle)));
        lastCycle = cycle;
    }

    // A command while frames keep flowing: its result arrives, the radar took
    // the value, and frames go on after it.
    const int sentIndex = listener.count();
    const qint64 sentMs = listener.now();
    chain.sendCommand(ProgramChain::command(QStringLiteral("SET_CHANNEL"), {{QStringLiteral("channel_id"), 2}}));
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(named(QStringLiteral("SET_CHANNEL")), sentIndex) >= 0,
                              qPrintable(chain.logs()), s_documentTimeoutMs);
    const int resultIndex = listener.find(named(QStringLiteral("SET_CHANNEL")), sentIndex);
    const QJsonObject result = listener.at(resultIndex).object;
    const qint64 answeredMs = listener.at(resultIndex).receivedMs - sentMs;
    qInfo("SET_CHANNEL answered after %lld ms", answeredMs);
    QCOMPARE(QJsonDocument(result).toJson(QJsonDocument::Compact),
             QJsonDocument(QJsonObject{{QStringLiteral("name"), QStringLiteral("SET_CHANNEL")},
                                       {QStringLiteral("count"), 1},
                                       {QStringLiteral("data"),
                                        QJsonArray{QJsonObject{{QStringLiteral("result"), true},
                                                               {QStringLiteral("sensor_id"), s_simulatorHardware}}}}})
                 .toJson(QJsonDocument::Compact));
    // At the first attempt: a write that tarvo-server dropped (a tx_timeout too
    // short for the radar's packet rhythm) is repeated only after the adapter's
    // acknowledgement window has passed.
    QVERIFY2(answeredMs < ITessanClient::s_commandTimeoutMs,
             qPrintable(QStringLiteral("answered after %1 ms%2").arg(answeredMs).arg(chain.logs())));
    QVERIFY2(chain.simulator().allOutput().contains(QStringLiteral("Command set frequency channel to 2: done.")),
             qPrintable(chain.logs()));
    const int frameBefore = listener.find(named(QStringLiteral("OBJECTS")));
    QVERIFY(frameBefore >= 0 && frameBefore < resultIndex);
    QTRY_VERIFY2_WITH_TIMEOUT(listener.find(named(QStringLiteral("OBJECTS")), resultIndex + 1) >= 0,
                              qPrintable(chain.logs()), s_documentTimeoutMs);

    QVERIFY2(chain.allRunning(), qPrintable(chain.logs()));
}

QTEST_GUILESS_MAIN(TestAdapterChain)
#include "tst_adapter_chain.moc"
