/*
 * Runs the log_probe program as a child process with a chosen handler, debug switch, banner switch
 * and messages, then compares the exact text it wrote to stdout and stderr. runProbe collects both
 * streams, banner() rebuilds the date header expected for today, and withoutStamps removes the
 * time prefix of each line so the rest can be compared literally. The data-driven lineFormat test
 * checks one message per row. The other slots check how banners and suppressed debug output are
 * spread over the two streams. Each test starts its own process, so banner output is always seen
 * from a fresh start.
 */
#include <QDate>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

// The escape character that opens every colour sequence in the expected lines.
const QString esc = QStringLiteral("\x1b");

struct ProbeOutput
{
    QString out;
    QString err;
};

// LOG_PROBE_PATH is a macro that expands to a string literal. On a timeout after 10 s, or on a
// non-zero exit (for example an unknown LEVEL letter, which makes the probe return 2), both
// strings come back empty. The expected-text comparisons then fail instead of the test aborting.
ProbeOutput runProbe(const QStringList &arguments)
{
    QProcess probe;
    probe.start(QStringLiteral(LOG_PROBE_PATH), arguments);
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        return {};
    // Both streams are read only after the process has finished, and are decoded as UTF-8 to match
    // the qUtf8Printable calls in the probe.
    return {QString::fromUtf8(probe.readAllStandardOutput()), QString::fromUtf8(probe.readAllStandardError())};
}

QString banner()
{
    // The header expected once at the top of each stream when banners are on: five equals signs,
    // today's date as two-digit day, two-digit month and four-digit year, five equals signs, and a
    // newline.
    return QStringLiteral("===== %1 =====\n").arg(QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
}

// Drops the "hh:mm:ss.zzz " stamp of every line after checking its form.
QString withoutStamps(const QString &text)
{
    // The pattern is static so it is compiled once. MultilineOption lets ^ match after every
    // newline, so the stamp is taken from each line, not only the first.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "),
                                          QRegularExpression::MultilineOption);
    QString result = text;
    // remove() deletes every match. A line without a stamp is left as it is, so it then shows up
    // as a difference in the comparison.
    result.remove(stamp);
    return result;
}

} // namespace

class TestColoredDebug : public QObject
{
    Q_OBJECT

private slots:
    void lineFormat_data();
    void lineFormat();
    void bannersPerStream();
    void debugSuppressedStillPrintsBanner();
    void noBannersWhenSwitchedOff();
};

// Messages at warning, critical, notice and error level must reach stderr; debug and info must
// reach stdout. In every label the level word is padded to nine columns: "Info" plus five spaces,
// "Warning" plus two, "CRITICAL" plus one.
void TestColoredDebug::lineFormat_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("message");  // LEVEL:TEXT as the probe takes it
    QTest::addColumn<bool>("toStdErr");
    QTest::addColumn<QString>("line");     // expected line without the time stamp

    const QString colored = QStringLiteral("color");
    const QString mono = QStringLiteral("mono");

    QTest::newRow("colored debug") << colored << "d:trace" << false
                                   << esc + "[1;34mDebug" + esc + "[22m    trace" + esc + "[0m\n";
    QTest::newRow("colored info") << colored << "i:progress..." << false << "Info     progress...\n";
    QTest::newRow("colored info keeps codes") << colored << "i:a " + esc + "[35mb" + esc + "[0m" << false
                                              << "Info     a " + esc + "[35mb" + esc + "[0m\n";
    QTest::newRow("colored warning") << colored << "w:careful" << true
                                     << esc + "[1;33mWarning" + esc + "[22m  careful" + esc + "[0m\n";
    // A warning whose text starts with #N is printed as Notice, and one starting with #E as Error.
    // The two prefix characters are removed from the text.
    QTest::newRow("colored notice") << colored << "w:#Nnote" << true
                                    << esc + "[1;36mNotice" + esc + "[22m   note" + esc + "[0m\n";
    QTest::newRow("colored error") << colored << "w:#Ebad" << true
                                   << esc + "[1;31mError" + esc + "[22m    bad" + esc + "[0m\n";
    // The n and e probe letters call logNotice and logError. They must give the same lines as the
    // #N and #E warnings above.
    QTest::newRow("colored notice helper") << colored << "n:note" << true
                                           << esc + "[1;36mNotice" + esc + "[22m   note" + esc + "[0m\n";
    QTest::newRow("colored error helper") << colored << "e:bad" << true
                                          << esc + "[1;31mError" + esc + "[22m    bad" + esc + "[0m\n";
    QTest::newRow("colored highlight") << colored << "h:b" << false
                                       << "Info     a " + esc + "[35mb" + esc + "[0m z\n";
    // Critical is the only row whose colour sequence closes right after the label, with the text
    // coloured by a second sequence.
    QTest::newRow("colored critical") << colored << "c:gone" << true
                                      << esc + "[1;37;41mCRITICAL" + esc + "[0m" + esc + "[31m gone" + esc + "[0m\n";

    QTest::newRow("mono debug") << mono << "d:trace" << false << "Debug    trace\n";
    QTest::newRow("mono info") << mono << "i:progress..." << false << "Info     progress...\n";
    QTest::newRow("mono warning") << mono << "w:careful" << true << "Warning  careful\n";
    QTest::newRow("mono notice upper") << mono << "w:#Nnote" << true << "Notice   note\n";
    QTest::newRow("mono notice lower") << mono << "w:#nnote" << true << "Notice   note\n";
    QTest::newRow("mono error upper") << mono << "w:#Ebad" << true << "Error    bad\n";
    QTest::newRow("mono error lower") << mono << "w:#ebad" << true << "Error    bad\n";
    // Any other character after # is dropped together with the # and the level stays Warning. A
    // prefix with no text after it (next row) is printed unchanged.
    QTest::newRow("mono other prefix drops two bytes") << mono << "w:#Xrest" << true << "Warning  rest\n";
    QTest::newRow("mono prefix alone is kept") << mono << "w:#E" << true << "Warning  #E\n";
    QTest::newRow("mono highlight") << mono << "h:b" << false << "Info     a b z\n";
    QTest::newRow("mono critical") << mono << "c:gone" << true << "CRITICAL gone\n";
    // An empty message still gets the padded label and the newline.
    QTest::newRow("mono empty message") << mono << "i:" << false << "Info     \n";
    QTest::newRow("mono strips colour codes")
        << mono << "i:Client (" + esc + "[35maddress 127.0.0.1, port 4242" + esc + "[0m) disconnected." << false
        << "Info     Client (address 127.0.0.1, port 4242) disconnected.\n";
    QTest::newRow("mono strips any code") << mono << "i:" + esc + "[1;37;41mX" + esc + "[0m" << false << "Info     X\n";
    // Only sequences that end in m are stripped. An escape followed by "[35 b" has no m, so it
    // stays in the line as it is.
    QTest::newRow("mono keeps code without m") << mono << "i:a" + esc + "[35 b" << false
                                               << "Info     a" + esc + "[35 b\n";
    // Colour codes are stripped before the prefix is checked, so #E placed behind a code still
    // turns the warning into an Error.
    QTest::newRow("mono prefix after stripping") << mono << "w:" + esc + "[35m#Eoops" + esc + "[0m" << true
                                                 << "Error    oops\n";
    QTest::newRow("mono utf8") << mono << QStringLiteral("i:Straße ✓") << false
                               << QStringLiteral("Info     Straße ✓\n");
}

void TestColoredDebug::lineFormat()
{
    QFETCH(QString, handler);
    QFETCH(QString, message);
    QFETCH(bool, toStdErr);
    QFETCH(QString, line);

    // Debug output and banners are both switched on, so any stream that receives the message must
    // begin with the banner.
    const ProbeOutput output = runProbe({handler, QStringLiteral("debug"), QStringLiteral("banners"), message});
    const QString &used = toStdErr ? output.err : output.out;
    const QString &unused = toStdErr ? output.out : output.err;

    // startsWith(banner()) fails if a run crosses midnight between the probe and this check,
    // because the date would then differ.
    QVERIFY2(used.startsWith(banner()), qPrintable(used));
    const QString body = used.mid(banner().size());
    // The stamp's form is checked here because withoutStamps only removes it and would accept a
    // line that has no stamp.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ")).match(body).hasMatch(),
             qPrintable(body));
    QCOMPARE(withoutStamps(body), line);
    // The other stream must be completely empty, banner included. So a banner is only written to a
    // stream that actually gets a message.
    QCOMPARE(unused, QString());
}

void TestColoredDebug::bannersPerStream()
{
    const ProbeOutput output = runProbe({QStringLiteral("mono"), QStringLiteral("nodebug"), QStringLiteral("banners"),
                                         QStringLiteral("i:one"), QStringLiteral("w:two"), QStringLiteral("i:three"),
                                         QStringLiteral("c:four")});
    // The banner appears once per stream, ahead of that stream's first line, and is not repeated
    // before later messages. Lines keep the order in which they were logged.
    QCOMPARE(withoutStamps(output.out), banner() + "Info     one\nInfo     three\n");
    QCOMPARE(withoutStamps(output.err), banner() + "Warning  two\nCRITICAL four\n");
}

void TestColoredDebug::debugSuppressedStillPrintsBanner()
{
    const ProbeOutput output = runProbe(
        {QStringLiteral("color"), QStringLiteral("nodebug"), QStringLiteral("banners"), QStringLiteral("d:hidden")});
    // With nodebug the debug message itself is dropped, but stdout still receives its banner. So
    // the header is written before the debug switch is consulted, and stderr stays untouched.
    QCOMPARE(output.out, banner());
    QCOMPARE(output.err, QString());
}

void TestColoredDebug::noBannersWhenSwitchedOff()
{
    const ProbeOutput output = runProbe({QStringLiteral("mono"), QStringLiteral("debug"), QStringLiteral("nobanners"),
                                         QStringLiteral("d:shown"), QStringLiteral("w:#Nnote")});
    // With nobanners neither stream has a header, while debug output and the #N prefix handling
    // still apply.
    QCOMPARE(withoutStamps(output.out), QStringLiteral("Debug    shown\n"));
    QCOMPARE(withoutStamps(output.err), QStringLiteral("Notice   note\n"));
}

QTEST_GUILESS_MAIN(TestColoredDebug)
#include "tst_colored_debug.moc"
