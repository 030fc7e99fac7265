/*
 * Tests JsonText, which finds a key repeated within one JSON object and otherwise parses as
 * QJsonDocument::fromJson does. repeatedKeyOffset gives the offset of the repeated key's opening
 * quote. It compares keys after unescaping and keeps one key set per object. parse fails with
 * "repeated key" at that offset, even when the text would fail for another reason later. Otherwise
 * parse returns Qt's document, error string and offset, with -1 as the offset on success.
 */
#include "JsonText.h"

#include <QJsonObject>
#include <QtTest>

class TestJsonText : public QObject
{
    Q_OBJECT

private slots:
    void repeatedKey_data();
    void repeatedKey();
    void parseErrorsAsQt_data();
    void parseErrorsAsQt();
};

void TestJsonText::repeatedKey_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("offset"); // -1: no key repeats

    QTest::newRow("distinct keys") << QByteArray(R"({"a":1,"b":{"a":2},"c":[{"a":3}]})") << -1;
    QTest::newRow("same key in sibling objects") << QByteArray(R"([{"a":[1]},{"a":[2]}])") << -1;
    QTest::newRow("string values are not keys") << QByteArray(R"({"a":"b","b":"a","c":["c","c"]})") << -1;
    // Offset 13 is the opening quote of the second "command": 0 is the brace, 1 to 9 the first
    // key, 10 the colon, 11 the value and 12 the comma.
    QTest::newRow("repeated at the top") << QByteArray(R"({"command":1,"command":2})") << 13;
    QTest::newRow("array value repeated, as Qt leaks it") << QByteArray(R"({"a":[1],"a":0})") << 9;
    QTest::newRow("repeated in a nested object") << QByteArray(R"({"x":[{"a":{"b":1},"a":1}]})") << 19;
    QTest::newRow("repeated after a closed inner object") << QByteArray(R"({"a":{"a":1},"a":2})") << 13;
    QTest::newRow("escaped spelling of the same key") << QByteArray(R"({"a":{},"\u0061":1})") << 8;
    QTest::newRow("escaped quote inside a key") << QByteArray(R"({"a\"":1,"a\"":2})") << 9;
    QTest::newRow("unknown escape reads as the character, as in Qt") << QByteArray(R"({"e":[1],"\e":0})") << 9;
    QTest::newRow("unknown escape in a value before a repeat") << QByteArray(R"({"a":"\e","b":[1],"b":0})") << 18;
    QTest::newRow("invalid JSON after the repeat") << QByteArray(R"({"a":[1],"a":0} trailing)") << 9;
    // The quote before the second a closes "open,", so the string opened after it never ends and
    // no repeat is reported.
    QTest::newRow("unterminated string ends the search") << QByteArray(R"({"a":1,"b":"open,"a":2})") << -1;
}

void TestJsonText::repeatedKey()
{
    QFETCH(QByteArray, text);
    QFETCH(int, offset);

    QCOMPARE(JsonText::repeatedKeyOffset(text), offset);
    QString error;
    int errorOffset = 0;
    const QJsonDocument document = JsonText::parse(text, &error, &errorOffset);
    // Without a repeat, the parse result is left to parseErrorsAsQt to check.
    if (offset >= 0) {
        QVERIFY(document.isNull());
        QCOMPARE(error, QStringLiteral("repeated key"));
        QCOMPARE(errorOffset, offset);
    }
}

void TestJsonText::parseErrorsAsQt_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("valid object") << QByteArray(R"({"command":5,"silence_time":20})");
    QTest::newRow("valid array") << QByteArray("[1,2,3]");
    QTest::newRow("not JSON") << QByteArray("hello");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage after the object") << QByteArray(R"({"a":1}x)");
    QTest::newRow("unterminated object") << QByteArray("{\n\"a\":1,\n");
}

void TestJsonText::parseErrorsAsQt()
{
    QFETCH(QByteArray, text);

    QJsonParseError qtError;
    const QJsonDocument expected = QJsonDocument::fromJson(text, &qtError);
    QString error;
    int offset = 0;
    QCOMPARE(JsonText::parse(text, &error, &offset), expected);
    if (qtError.error == QJsonParseError::NoError) {
        QVERIFY(error.isEmpty());
        QCOMPARE(offset, -1);
    } else {
        QCOMPARE(error, qtError.errorString());
        QCOMPARE(offset, qtError.offset);
    }
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_json_text.moc"
