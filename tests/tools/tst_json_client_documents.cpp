/*
 * Unit tests for the parts of tessan-json-client that need no network: CommandDocument,
 * CommandReply and ClientCommandLine. CommandDocument turns a command name and key=value words
 * into a command document and warns about parameters. CommandReply sorts a received datagram by
 * how it relates to the command name that was sent. ClientCommandLine reads the watch and send
 * arguments. Every test is data-driven: the _data slot adds rows, and the test slot fetches one
 * row and compares the result.
 */
#include "ClientCommandLine.h"
#include "CommandDocument.h"
#include "CommandReply.h"

#include <QJsonValue>
#include <QtTest>

// Registering QJsonValue as a metatype lets it be a QTest column.
Q_DECLARE_METATYPE(QJsonValue)

// Building the command documents of `send` from its words, and reading the answers.
class TestJsonClientDocuments : public QObject
{
    Q_OBJECT

private slots:
    void valueFromText_data();
    void valueFromText();
    void document_data();
    void document();
    void warnings_data();
    void warnings();
    void reply_data();
    void reply();
    void commandLine_data();
    void commandLine();
};

void TestJsonClientDocuments::valueFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonValue>("expected");

    // A plain decimal, with an optional sign and leading zeros, becomes a number.
    QTest::newRow("whole number") << "42" << QJsonValue(42);
    QTest::newRow("negative whole number") << "-7" << QJsonValue(-7);
    QTest::newRow("plus sign") << "+3" << QJsonValue(3);
    QTest::newRow("leading zeros") << "007" << QJsonValue(7);
    QTest::newRow("real number") << "-1.5" << QJsonValue(-1.5);
    QTest::newRow("leading point") << ".25" << QJsonValue(0.25);
    QTest::newRow("exponent") << "6.5e2" << QJsonValue(650.0);
    // A whole number past 64 bits still becomes a number, as a real.
    QTest::newRow("beyond 64 bits reads as real") << "12345678901234567890" << QJsonValue(12345678901234567890.0);
    QTest::newRow("true") << "true" << QJsonValue(true);
    // The words true and false are read in any case.
    QTest::newRow("false in capitals") << "FALSE" << QJsonValue(false);
    // Quotes around a value keep it as text without the quotes. A lone quote is kept as it stands.
    QTest::newRow("quoted number stays text") << "\"2\"" << QJsonValue(QStringLiteral("2"));
    QTest::newRow("quoted true stays text") << "\"true\"" << QJsonValue(QStringLiteral("true"));
    QTest::newRow("lone quote is text") << "\"" << QJsonValue(QStringLiteral("\""));
    // Empty input gives an empty string, not a null value.
    QTest::newRow("empty is empty text") << "" << QJsonValue(QString());
    QTest::newRow("word") << "fast" << QJsonValue(QStringLiteral("fast"));
    // Hex, nan, inf, an overflowing exponent, a leading space, a doubled sign and a decimal comma
    // all stay as text.
    QTest::newRow("hex is text") << "0x10" << QJsonValue(QStringLiteral("0x10"));
    QTest::newRow("nan is text") << "nan" << QJsonValue(QStringLiteral("nan"));
    QTest::newRow("inf is text") << "inf" << QJsonValue(QStringLiteral("inf"));
    QTest::newRow("overflowing real is text") << "1e999" << QJsonValue(QStringLiteral("1e999"));
    QTest::newRow("space before number is text") << " 5" << QJsonValue(QStringLiteral(" 5"));
    QTest::newRow("two signs is text") << "--1" << QJsonValue(QStringLiteral("--1"));
    QTest::newRow("decimal comma is text") << "1,5" << QJsonValue(QStringLiteral("1,5"));
}

void TestJsonClientDocuments::valueFromText()
{
    QFETCH(QString, text);
    QFETCH(QJsonValue, expected);
    const QJsonValue value = CommandDocument::valueFromText(text);
    // The type is compared first, so a failure shows the kind of value that was produced, such as
    // text where a number was expected.
    QCOMPARE(value.type(), expected.type());
    QCOMPARE(value, expected);
}

void TestJsonClientDocuments::document_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("words");
    // An empty expected value marks a row in which a word must be refused.
    QTest::addColumn<QByteArray>("expected"); // compact document, or empty when a word is refused
    QTest::addColumn<QString>("error");

    // Every document has count 1 and a data list holding one object.
    QTest::newRow("one parameter") << "SET_MODE" << QStringList{"mode=2"}
                                   << QByteArray(R"({"count":1,"data":[{"mode":2}],"name":"SET_MODE"})") << QString();
    // The keys come out in alphabetical order, whatever order the words are given in.
    QTest::newRow("numbers, booleans and text together")
        << "FREE_SET_COMMAND" << QStringList{"is_fixed=true", "param_value=-1.5", "action=1", "note=x"}
        << QByteArray(R"({"count":1,"data":[{"action":1,"is_fixed":true,"note":"x","param_value":-1.5}],"name":"FREE_SET_COMMAND"})")
        << QString();
    QTest::newRow("no parameters") << "RESTART_RADAR" << QStringList{}
                                   << QByteArray(R"({"count":1,"data":[{}],"name":"RESTART_RADAR"})") << QString();
    QTest::newRow("name sent as written") << "set_mode" << QStringList{"mode=1"}
                                          << QByteArray(R"({"count":1,"data":[{"mode":1}],"name":"set_mode"})") << QString();
    // Only the first '=' splits a word, so the value may contain more of them.
    QTest::newRow("value holding '='") << "X" << QStringList{"k=a=b"}
                                       << QByteArray(R"({"count":1,"data":[{"k":"a=b"}],"name":"X"})") << QString();
    // Each refusal row checks only that the refusal contains the given words.
    QTest::newRow("word without '='") << "SET_MODE" << QStringList{"mode"} << QByteArray() << "\"mode\" is not key=value";
    QTest::newRow("empty key") << "SET_MODE" << QStringList{"=2"} << QByteArray() << "no key before '='";
    QTest::newRow("key twice") << "SET_MODE" << QStringList{"mode=1", "mode=2"} << QByteArray()
                               << "\"mode\" is given twice";
}

void TestJsonClientDocuments::document()
{
    QFETCH(QString, name);
    QFETCH(QStringList, words);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);

    CommandDocument command(name);
    QString refusal;
    bool accepted = true;
    for (const QString &word : words)
        accepted = accepted && command.addParameter(word, &refusal);
    if (expected.isEmpty()) {
        QVERIFY(!accepted);
        QVERIFY2(refusal.contains(error), qPrintable(refusal));
    } else {
        QVERIFY2(accepted, qPrintable(refusal));
        QCOMPARE(command.toBytes(), expected);
    }
}

void TestJsonClientDocuments::warnings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("words");
    // An empty list means that the command and its words draw no warning.
    QTest::addColumn<QStringList>("expected"); // a part of each warning, in order

    QTest::newRow("parameters as the adapter reads them")
        << "SET_LIMITATIONS" << QStringList{"spd_x_min=-10", "pos_y_max=40.5", "enabled=true"} << QStringList{};
    QTest::newRow("name in lower case") << "set_channel" << QStringList{"channel_id=3"} << QStringList{};
    QTest::newRow("fixed-point free value") << "FREE_SET_COMMAND" << QStringList{"is_fixed=true", "param_value=1.5"}
                                            << QStringList{};
    QTest::newRow("whole number where a number is read") << "SET_POSITION" << QStringList{"z=6"} << QStringList{};
    // A misspelt key names the parameters that the command does accept.
    QTest::newRow("misspelt key") << "SET_SENSITIVITY" << QStringList{"treshhold=5"}
                                  << QStringList{"SET_SENSITIVITY has no parameter \"treshhold\" (it takes threshold, treshold)"};
    // Warnings state how the adapter will read a wrong value: 1 for a boolean becomes false, and
    // 1.5 for a whole number becomes 0.
    QTest::newRow("number where a boolean is read") << "SET_FAKE_TARGETS" << QStringList{"enabled=1"}
                                                    << QStringList{"enabled=1 is not true or false; the adapter reads it as false"};
    QTest::newRow("real where a whole number is read") << "SET_MODE" << QStringList{"mode=1.5"}
                                                       << QStringList{"mode=1.5 is not a whole number; the adapter reads it as 0"};
    // 3000000000 exceeds the 32-bit range, so it counts as not a whole number.
    QTest::newRow("whole number beyond 32 bits") << "SET_CHANNEL" << QStringList{"channel_id=3000000000"}
                                                 << QStringList{"is not a whole number"};
    QTest::newRow("text where a number is read") << "SET_POSITION" << QStringList{"z=high"}
                                                 << QStringList{"z=\"high\" is not a number"};
    // A real param_value needs is_fixed=true beside it.
    QTest::newRow("real free value without is_fixed")
        << "FREE_SET_COMMAND" << QStringList{"param_value=1.5"} << QStringList{"give is_fixed=true for a real value"};
    QTest::newRow("two slips") << "SET_POSITION" << QStringList{"height=6", "z=true"}
                               << QStringList{"no parameter \"height\"", "z=true is not a number"};
    // An unknown name is still accepted as a command; it only draws a warning.
    QTest::newRow("unknown command") << "STATE" << QStringList{} << QStringList{"\"STATE\" is not a command the adapter knows"};
}

void TestJsonClientDocuments::warnings()
{
    QFETCH(QString, name);
    QFETCH(QStringList, words);
    QFETCH(QStringList, expected);

    CommandDocument command(name);
    QString refusal;
    for (const QString &word : words)
        QVERIFY(command.addParameter(word, &refusal));
    const QStringList warnings = command.warnings();
    QCOMPARE(warnings.size(), expected.size());
    for (int i = 0; i < warnings.size(); ++i)
        QVERIFY2(warnings.at(i).contains(expected.at(i)), qPrintable(warnings.at(i)));
}

void TestJsonClientDocuments::reply_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("commandName");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("errorText");

    const QByteArray setModeTrue = R"({"count":1,"data":[{"result":true,"sensor_id":"R1"}],"name":"SET_MODE"})";
    // A reply counts only when its name matches the command that was sent and its data holds a
    // boolean result.
    QTest::newRow("result true") << setModeTrue << "SET_MODE" << int(CommandReply::Succeeded) << QString();
    QTest::newRow("result false")
        << QByteArray(R"({"count":1,"data":[{"result":false,"sensor_id":""}],"name":"SET_MODE"})") << "SET_MODE"
        << int(CommandReply::Failed) << QString();
    // The name is matched without regard to case.
    QTest::newRow("name sent in lower case") << setModeTrue << "set_mode" << int(CommandReply::Succeeded) << QString();
    QTest::newRow("another command's result") << setModeTrue << "SET_CHANNEL" << int(CommandReply::Unrelated) << QString();
    // STATE and OBJECTS documents are unrelated to a command, even one named "state".
    QTest::newRow("state") << QByteArray(R"({"name":"STATE","sensor_id":"","state_code":2,"state_time":"x"})") << "SET_MODE"
                           << int(CommandReply::Unrelated) << QString();
    QTest::newRow("objects") << QByteArray(R"({"cycle_id":1,"name":"OBJECTS","rows":0,"rows_data":[]})") << "SET_MODE"
                             << int(CommandReply::Unrelated) << QString();
    QTest::newRow("a state is no answer to a command named STATE")
        << QByteArray(R"({"name":"STATE","sensor_id":"","state_code":2,"state_time":"x"})") << "state"
        << int(CommandReply::Unrelated) << QString();
    // Any document with an error key is a rejection. An error that is not text is given back as
    // compact JSON.
    QTest::newRow("error document") << QByteArray(R"({"error":"Wrong data count."})") << "SET_MODE"
                                    << int(CommandReply::Rejected) << "Wrong data count.";
    QTest::newRow("error that is no text") << QByteArray(R"({"error":{"code":5}})") << "SET_MODE"
                                           << int(CommandReply::Rejected) << "{\"code\":5}";
    // Input that is not JSON counts as unrelated.
    QTest::newRow("not JSON") << QByteArray("hello") << "SET_MODE" << int(CommandReply::Unrelated) << QString();
    // A matching reply without a boolean result, or with empty data, is unreadable.
    QTest::newRow("result that is no boolean")
        << QByteArray(R"({"count":1,"data":[{"result":1}],"name":"SET_MODE"})") << "SET_MODE"
        << int(CommandReply::Unreadable) << QString();
    QTest::newRow("result without data") << QByteArray(R"({"count":1,"data":[],"name":"SET_MODE"})") << "SET_MODE"
                                         << int(CommandReply::Unreadable) << QString();
}

void TestJsonClientDocuments::reply()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, commandName);
    QFETCH(int, kind);
    QFETCH(QString, errorText);

    const CommandReply reply = CommandReply::classify(datagram, commandName);
    QCOMPARE(int(reply.kind()), kind);
    QCOMPARE(reply.errorText(), errorText);
}

void TestJsonClientDocuments::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("expected"); // a summary of what was read, or a part of the error

    // The expected text is either a summary built by commandLine or a part of the error message.
    const auto row = [](const char *tag, const QStringList &arguments, ClientCommandLine::Action action,
                        const QString &expected) { QTest::newRow(tag) << arguments << int(action) << expected; };
    using L = ClientCommandLine;
    row("watch with defaults", {"watch"}, L::Watch, "listen 7681");
    row("watch on another port", {"watch", "--listen", "7690", "-m"}, L::Watch, "listen 7690 mono");
    row("send with defaults", {"send", "SET_MODE", "mode=2"}, L::Send, "127.0.0.1:7680 listen 7681 10000 ms SET_MODE mode=2");
    // Options may follow the parameters. The timeout is given in seconds, so 0.25 becomes 250 ms.
    row("send options after the parameters", {"send", "SET_MODE", "mode=2", "-t", "0.25", "-l", "7700"}, L::Send,
        "127.0.0.1:7680 listen 7700 250 ms SET_MODE mode=2");
    // An IPv6 adapter needs brackets, and the brackets are not kept in adapterHost.
    row("adapter on IPv6", {"send", "--adapter", "[::1]:7777", "X"}, L::Send, "::1:7777 listen 7681 10000 ms X");
    // A host without a port gets the default 7680.
    row("adapter without a port", {"send", "--adapter", "radar-host", "X"}, L::Send, "radar-host:7680 listen 7681 10000 ms X");
    // --help anywhere gives ShowHelp, even after the other words.
    row("help anywhere", {"send", "X", "--help"}, L::ShowHelp, QString());
    row("nothing to do", {}, L::Invalid, "watch or send");
    row("unknown command", {"show"}, L::Invalid, "Unknown command \"show\"");
    row("unknown option", {"watch", "--colour"}, L::Invalid, "Unknown option 'colour'");
    // Listen ports 0 and 70000 fall outside 1 to 65535.
    row("listen port 0", {"watch", "--listen", "0"}, L::Invalid, "--listen wants a UDP port");
    row("listen port beyond 16 bits", {"watch", "-l", "70000"}, L::Invalid, "--listen wants a UDP port");
    // A send option given to watch is refused rather than ignored.
    row("watch with a send option", {"watch", "--timeout", "3"}, L::Invalid, "belong to send");
    row("watch with an argument", {"watch", "SET_MODE"}, L::Invalid, "watch takes no arguments");
    row("adapter port that is no number", {"send", "--adapter", "127.0.0.1:x", "X"}, L::Invalid, "--adapter wants HOST:PORT");
    row("adapter with an empty port", {"send", "--adapter", "127.0.0.1:", "X"}, L::Invalid, "--adapter wants HOST:PORT");
    row("IPv6 adapter without brackets", {"send", "--adapter", "::1:7680", "X"}, L::Invalid, "--adapter wants HOST:PORT");
    row("time-out of zero", {"send", "-t", "0", "X"}, L::Invalid, "--timeout wants seconds above 0");
    row("time-out that is no number", {"send", "-t", "soon", "X"}, L::Invalid, "--timeout wants seconds above 0");
    row("send without a name", {"send"}, L::Invalid, "send wants a command name");
}

void TestJsonClientDocuments::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, expected);

    // The first element stands where the program's own name comes, ahead of the arguments.
    const ClientCommandLine line = ClientCommandLine::parse(QStringList{"tessan-json-client"} + arguments);
    QCOMPARE(int(line.action), action);
    switch (line.action) {
    case ClientCommandLine::Watch:
        // " mono" is added only when monochrome is set, which gives "listen 7690 mono" in the
        // second row.
        QCOMPARE(QStringLiteral("listen %1%2").arg(line.listenPort).arg(line.monochrome ? " mono" : ""), expected);
        break;
    case ClientCommandLine::Send:
        // The summary is host:port, listen port, timeout in ms, then the name and parameters
        // joined by spaces.
        QCOMPARE(QStringLiteral("%1:%2 listen %3 %4 ms %5")
                     .arg(line.adapterHost)
                     .arg(line.adapterPort)
                     .arg(line.listenPort)
                     .arg(line.timeoutMs)
                     .arg((QStringList{line.commandName} + line.parameters).join(QLatin1Char(' '))),
                 expected);
        break;
    case ClientCommandLine::Invalid: QVERIFY2(line.error.contains(expected), qPrintable(line.error)); break;
    // ShowHelp is checked only by its action.
    default: break;
    }
}

QTEST_GUILESS_MAIN(TestJsonClientDocuments)
#include "tst_json_client_documents.moc"
