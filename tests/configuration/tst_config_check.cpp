/*
 * Tests config_check. parseObject must say in the log why a text is not a JSON object, with a line
 * and column. describe must render a single value for messages. logEffective must list each
 * effective setting and mark how it differs from what was given. Every test collects log lines
 * with LogCapture and compares them in full, so both the wording and the number of lines are
 * fixed.
 */
#include "LogCapture.h"
#include "config_check.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QtTest>

class TestConfigCheck : public QObject
{
    Q_OBJECT

private slots:
    void parseFaults_data();
    void parseFaults();
    void valueDescriptions_data();
    void valueDescriptions();
    void effectiveSettingsMarkWhatWasFilledIn();
};

void TestConfigCheck::parseFaults_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // empty: the text is an object

    // Positions count lines from 1; in the garbage row the x is the 10th character, and the CRLF
    // row shows that \r\n ends one line.
    QTest::newRow("object") << QByteArray("{\n  \"a\": 1\n}\n") << QString();
    QTest::newRow("empty object") << QByteArray(" {} ") << QString();
    QTest::newRow("empty file") << QByteArray(" \n\n") << "#EConfiguration is empty, not a JSON object {...}.";
    QTest::newRow("garbage after the object on the first line")
        << QByteArray("{\"a\": 1} x") << "#EConfiguration is not valid JSON: garbage at the end of the document at line 1, column 10.";
    QTest::newRow("missing comma reported on the next key's line")
        << QByteArray("{\n    \"a\": 1\n    \"b\": 2\n}") << "#EConfiguration is not valid JSON: unterminated object at line 3, column 6.";
    QTest::newRow("bad word at a line's end points at the word, not the next line")
        << QByteArray("{\n    \"a\": tru\n}") << "#EConfiguration is not valid JSON: illegal value at line 2, column 12.";
    QTest::newRow("bad word with trailing blanks and CRLF")
        << QByteArray("{\r\n  \"a\": fals  \r\n\r\n}") << "#EConfiguration is not valid JSON: illegal value at line 2, column 13.";
    QTest::newRow("array") << QByteArray("[1]") << "#EConfiguration is an array, not a JSON object {...}.";
}

void TestConfigCheck::parseFaults()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);

    LogCapture capture;
    bool isObject = false;
    const QJsonObject object = config_check::parseObject(text, &isObject);
    // isObject must be true exactly when no error is expected, and then nothing at all is logged.
    QCOMPARE(isObject, error.isEmpty());
    QCOMPARE(capture.lines(), error.isEmpty() ? QStringList() : QStringList{error});
    // A text that is not an object gives an empty object, never a partial one.
    if (!isObject)
        QVERIFY(object.isEmpty());
}

// An Undefined value reads "missing". Strings are quoted with inner quotes escaped and marked "(a
// string)", so the text "7679" cannot be mistaken for the number 7679. Lists are described, not
// printed, with empty ones told apart.
void TestConfigCheck::valueDescriptions_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("description");

    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "missing";
    QTest::newRow("null") << QJsonValue() << "null";
    QTest::newRow("whole number") << QJsonValue(7679) << "7679";
    QTest::newRow("fraction") << QJsonValue(0.5) << "0.5";
    QTest::newRow("number as text") << QJsonValue("7679") << "\"7679\" (a string)";
    QTest::newRow("text with a quote") << QJsonValue("a\"b") << "\"a\\\"b\" (a string)";
    QTest::newRow("boolean") << QJsonValue(false) << "false";
    QTest::newRow("empty list") << QJsonValue(QJsonArray()) << "an empty list";
    QTest::newRow("list") << QJsonValue(QJsonArray{1}) << "a list";
    QTest::newRow("object") << QJsonValue(QJsonObject{{"a", 1}}) << "an object";
}

void TestConfigCheck::valueDescriptions()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, description);
    QCOMPARE(config_check::describe(value), description);
}

// Lines follow key order, one per leaf. A given value that was replaced names the original ("given
// 65537"). Keys missing from `given`, whether a single key like group.timeout or a whole group
// like extra, are marked "(default)". Values that match carry no mark, and a list is printed whole
// in compact JSON.
void TestConfigCheck::effectiveSettingsMarkWhatWasFilledIn()
{
    const QJsonObject given{{"port", 65537}, {"group", QJsonObject{{"name", "x"}}}, {"list", QJsonArray{"a", 3}}};
    const QJsonObject effective{{"port", 1},
                                {"group", QJsonObject{{"name", "x"}, {"timeout", 1000}}},
                                {"list", QJsonArray{"a", 3}},
                                {"extra", QJsonObject{{"on", true}}}};
    LogCapture capture;
    config_check::logEffective(effective, given);
    QCOMPARE(capture.lines(), (QStringList{"extra.on = true (default)", "group.name = \"x\"", "group.timeout = 1000 (default)",
                                           "list = [\"a\",3]", "port = 1 (given 65537)"}));
}

QTEST_GUILESS_MAIN(TestConfigCheck)
#include "tst_config_check.moc"
