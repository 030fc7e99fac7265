/*
 * Checks MessageGatherer with time passed in explicitly on each call, so no real clock or line is
 * involved. Each data row gives settings and a script of steps, and the test compares either the
 * signals emitted or the deadlines reported with expected text. apply sets the rules on a fresh
 * gatherer. Script then runs the steps in order and stamps every emitted signal with the time text
 * of the step during which it was emitted. The rows pin down silence times, cut-off blocks,
 * leading-zero dropping, Rx time-outs, always listening, the gather limit and the wake-up
 * deadlines.
 */
#include "MessageGatherer.h"

#include <QtTest>

namespace {

// Moments in the tables are milliseconds, with fractions where a boundary matters.
qint64 moment(const QString &ms)
{
    // The gatherer gets times as milliseconds times 1000, so "80.001" becomes 80001. qRound64
    // rounds instead of truncating, which keeps such fractions exact even though 80.001 has no
    // exact binary form. That way a step meant to land one unit past a boundary really does.
    return qRound64(ms.toDouble() * 1000.0);
}

// Drives a gatherer through steps written as text and records its signals as
// "<ms> <signal> [content]":
//   start T          a new reception (readData)
//   reset T          the line was opened
//   always T on|off  the always-listening switch
//   feed T HEX       bytes from the line; "feed T *N" is N bytes 2a
//   tick T           time passes
struct Script
{
    // The lambdas capture this, so the Script must live as long as the gatherer can emit. In the
    // tests both are locals of the same function.
    explicit Script(MessageGatherer &gatherer)
        : gatherer(gatherer)
    {
        QObject::connect(&gatherer, &MessageGatherer::messageReady, [this](const QByteArray &message) {
            // Messages of up to 16 bytes are logged as hex. Longer ones are logged only by size,
            // which keeps the 65537-byte row readable.
            const QString content = message.size() <= 16 ? QString::fromLatin1(message.toHex())
                                                         : QStringLiteral("%1 bytes").arg(message.size());
            // at holds the step's time text verbatim, so expected logs read "80.001" rather than
            // 80001.
            log.append(QStringLiteral("%1 message %2").arg(at, content));
        });
        QObject::connect(&gatherer, &MessageGatherer::lineFree, [this] { log.append(at + QStringLiteral(" free")); });
        QObject::connect(&gatherer, &MessageGatherer::rxTimedOut, [this] { log.append(at + QStringLiteral(" timeout")); });
    }

    // Each step is "verb time [arg]". A step with fewer than two words, or an unknown verb, makes
    // run return false, which the test fails through QVERIFY. Steps before it have already been
    // applied.
    bool run(const QStringList &steps)
    {
        for (const QString &step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            if (words.size() < 2)
                return false;
            at = words.at(1);
            const qint64 now = moment(at);
            // value(2) yields an empty string when the argument is missing, so a bare "always T"
            // switches always listening off.
            const QString arg = words.value(2);
            // For feed, "*N" builds N bytes of '*', as in "*65537". Any other argument is decoded
            // as hex.
            if (words.at(0) == QLatin1String("start"))
                gatherer.startReception(now);
            else if (words.at(0) == QLatin1String("reset"))
                gatherer.reset(now);
            else if (words.at(0) == QLatin1String("always"))
                gatherer.setAlwaysListening(arg == QLatin1String("on"), now);
            else if (words.at(0) == QLatin1String("feed"))
                gatherer.feed(arg.startsWith(QLatin1Char('*')) ? QByteArray(arg.mid(1).toInt(), '*')
                                                              : QByteArray::fromHex(arg.toLatin1()),
                              now);
            else if (words.at(0) == QLatin1String("tick"))
                gatherer.tick(now);
            else
                return false;
        }
        // Reached only once every step has been applied.
        return true;
    }

    MessageGatherer &gatherer;
    QString at;
    QStringList log;
};

// The defaults are the "plain" settings: 10 ms silence, 80 ms Rx time-out, cut-off 0 (the plain
// rows hand on messages whole), and both switches off.
struct Rules
{
    bool always = false;
    bool zeros = false;
    int silence = 10;
    int rxTimeout = 80;
    int cutOff = 0;
};

void apply(MessageGatherer &gatherer, const Rules &rules)
{
    gatherer.setLeadingZeroDeleting(rules.zeros);
    gatherer.setSilenceTime(rules.silence);
    gatherer.setRxTimeout(rules.rxTimeout);
    gatherer.setCutOffLength(rules.cutOff);
    // Always listening is set last, at moment 0. In always-listening rows the idle period
    // therefore counts from 0, which gives the free at 80.001.
    gatherer.setAlwaysListening(rules.always, 0);
}

} // namespace

// Required so that Rules can serve as a QTest data column.
Q_DECLARE_METATYPE(Rules)

class TestMessageGatherer : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void deadlines_data();
    void deadlines();
};

void TestMessageGatherer::rules_data()
{
    QTest::addColumn<Rules>("settings");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    const Rules plain;
    Rules always;
    always.always = true;
    Rules zeros;
    zeros.zeros = true;
    Rules cutOff4;
    cutOff4.cutOff = 4;
    Rules longSilence;
    longSilence.silence = 100;
    Rules noSilence;
    noSilence.silence = 0;

    // The last byte arrives at 6, and 6 + 10 ms silence = 16. At 15.999 the silence is not yet
    // over.
    QTest::newRow("pieces closer than the silence time make one message")
        << plain << QStringList{"start 0", "feed 0 6162", "feed 6 6364", "tick 15.999", "tick 16"}
        << QStringList{"16 message 61626364", "16 free"};
    // The feed at 9 restarts the silence: 9 + 10 = 19, so the tick at 10 ends nothing.
    QTest::newRow("the silence counts from the last byte, not the first")
        << plain << QStringList{"start 0", "feed 0 61", "feed 9 62", "tick 10", "tick 19"}
        << QStringList{"19 message 6162", "19 free"};
    QTest::newRow("the reception ends with its message: later bytes are not its business")
        << plain << QStringList{"start 0", "feed 0 61", "tick 10", "tick 200"}
        << QStringList{"10 message 61", "10 free"};
    QTest::newRow("silence time 0 ends the message at the first look")
        << noSilence << QStringList{"start 0", "feed 0 61", "tick 0"} << QStringList{"0 message 61", "0 free"};
    // Ten bytes with a cut-off of 4 give two full blocks at the feed itself. The leftover two
    // bytes wait for the silence, ending at 0 + 10.
    QTest::newRow("cut-off blocks leave at once, the rest after the silence")
        << cutOff4 << QStringList{"start 0", "feed 0 30313233343536373839", "tick 10"}
        << QStringList{"0 message 30313233", "0 message 34353637", "10 message 3839", "10 free"};
    // The three bytes from 0 wait until the feed at 2 completes the block of four. The left-over
    // "34" ends at 2 + 10 = 12.
    QTest::newRow("cut-off blocks may be completed by later pieces")
        << cutOff4 << QStringList{"start 0", "feed 0 303132", "feed 2 3334", "tick 12"}
        << QStringList{"2 message 30313233", "12 message 34", "12 free"};
    QTest::newRow("leading zeros of a reception dropped")
        << zeros << QStringList{"start 0", "feed 0 000005", "tick 10"} << QStringList{"10 message 05", "10 free"};
    QTest::newRow("zeros inside a message kept")
        << zeros << QStringList{"start 0", "feed 0 0500000600", "tick 10"}
        << QStringList{"10 message 0500000600", "10 free"};
    QTest::newRow("a first read of only zeros leaves nothing; later zeros kept")
        << zeros << QStringList{"start 0", "feed 0 0000", "feed 4 0007", "tick 14"}
        << QStringList{"14 message 0007", "14 free"};
    QTest::newRow("zeros dropped again at the start of the next reception")
        << zeros << QStringList{"start 0", "feed 0 0001", "tick 10", "start 20", "feed 20 0002", "tick 30"}
        << QStringList{"10 message 01", "10 free", "30 message 02", "30 free"};
    QTest::newRow("zeros kept when zero deleting is off")
        << plain << QStringList{"start 0", "feed 0 000005", "tick 10"} << QStringList{"10 message 000005", "10 free"};
    // The time-out needs strictly more than 80 ms, so 80 gives nothing and 80.001 fires. The tick
    // at 500 shows it does not repeat.
    QTest::newRow("no answer: the time-out comes after more than 80 ms, once")
        << plain << QStringList{"start 0", "tick 80", "tick 80.001", "tick 500"}
        << QStringList{"80.001 timeout", "80.001 free"};
    // The first idle period ends at 80.001. The next ends after 160.001, so 100 gives nothing and
    // 161 frees the line again.
    QTest::newRow("always listening: an idle line frees the line but raises no error, again and again")
        << always << QStringList{"tick 80.001", "tick 100", "tick 161"} << QStringList{"80.001 free", "161 free"};
    QTest::newRow("always listening: messages follow one another without readData")
        << always << QStringList{"feed 0 6f6e65", "tick 10", "feed 20 74776f", "tick 30"}
        << QStringList{"10 message 6f6e65", "10 free", "30 message 74776f", "30 free"};
    QTest::newRow("switching always listening on again keeps the message being gathered")
        << always << QStringList{"feed 0 616263", "always 3 on", "feed 6 646566", "tick 16"}
        << QStringList{"16 message 616263646566", "16 free"};
    QTest::newRow("switching always listening off lets the running reception end normally")
        << always << QStringList{"feed 0 61", "always 3 off", "tick 10", "tick 200"}
        << QStringList{"10 message 61", "10 free"};
    // The start at 5 discards "6162". Only the byte fed at 6 remains, ended by silence at 16.
    QTest::newRow("a new reception drops what was gathered")
        << plain << QStringList{"start 0", "feed 0 6162", "start 5", "feed 6 63", "tick 16"}
        << QStringList{"16 message 63", "16 free"};
    // An empty log even after 500 ms: without a reception, nothing times out.
    QTest::newRow("opening the line without always listening starts no reception")
        << plain << QStringList{"reset 0", "tick 500"} << QStringList{};
    // 65537 bytes exceed 64 KiB and leave at the feed. Nothing is left for the silence at 10,
    // which only frees the line.
    QTest::newRow("64 KiB are handed on at once, the reception goes on")
        << plain << QStringList{"start 0", "feed 0 *65537", "tick 9.999", "tick 10", "tick 500"}
        << QStringList{"0 message 65537 bytes", "10 free"};
    // Bytes 8 ms apart never leave 10 ms of quiet. The limit counts from the first byte at 0, so
    // at 50 the seven bytes leave. The byte at 56 then ends by silence at 66.
    QTest::newRow("a line that never falls quiet hands on what it has after 50 ms")
        << plain
        << QStringList{"start 0", "feed 0 01", "feed 8 02", "feed 16 03", "feed 24 04", "feed 32 05", "feed 40 06",
                       "feed 48 07", "tick 49.999", "tick 50", "feed 56 08", "tick 66"}
        << QStringList{"50 message 01020304050607", "66 message 08", "66 free"};
    // With 100 ms silence the limit becomes 400, four silence times, as the row name says. The
    // free comes at 500, one silence after the hand-on at 400, not at 460, which is one silence
    // after the last byte at 360.
    QTest::newRow("long silence times stretch the gather time to four of them")
        << longSilence
        << QStringList{"start 0", "feed 0 01", "feed 90 02", "feed 180 03", "feed 270 04", "feed 360 05",
                       "tick 399.999", "tick 400", "tick 500"}
        << QStringList{"400 message 0102030405", "500 free"};
}

void TestMessageGatherer::rules()
{
    QFETCH(Rules, settings);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);

    // A fresh gatherer for each row, so no state carries over between rows.
    MessageGatherer gatherer;
    apply(gatherer, settings);
    Script script(gatherer);
    QVERIFY(script.run(steps));
    QCOMPARE(script.log, expected);
}

void TestMessageGatherer::deadlines_data()
{
    QTest::addColumn<Rules>("settings");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("deadline");     // without idle time-outs; "none" for no deadline
    QTest::addColumn<QString>("withIdle");     // with the idle time-outs of always listening

    Rules always;
    always.always = true;
    const Rules plain;

    // Byte at 3 + 10 ms silence = 13.
    QTest::newRow("gathering: the end of the silence") << plain << QStringList{"start 0", "feed 3 61"} << "13" << "13";
    // Bytes 9 ms apart keep renewing the silence. The deadline is the gather limit, 50 ms from the
    // first byte at 0.
    QTest::newRow("gathering long: the end of the gather time")
        << plain << QStringList{"start 0", "feed 0 61", "feed 9 62", "feed 18 63", "feed 27 64", "feed 36 65", "feed 45 66"}
        << "50" << "50";
    // Reception started at 5: 5 + 80 + 0.001 = 85.001, matching the strict "more than 80 ms".
    QTest::newRow("waiting for an answer: just after the Rx time-out") << plain << QStringList{"start 5"} << "85.001"
                                                                          << "85.001";
    // The 64 KiB block leaves at once, yet the reception still ends by silence: 2 + 10 = 12.
    QTest::newRow("rest of a message handed on early: its silence")
        << plain << QStringList{"start 0", "feed 2 *65536"} << "12" << "12";
    QTest::newRow("no reception: nothing to wait for") << plain << QStringList{"reset 0"} << "none" << "none";
    // The message ended at 10. Only idle time-outs give a deadline, at 10 + 80.001 = 90.001.
    QTest::newRow("always listening, idle: only when asked")
        << always << QStringList{"feed 0 61", "tick 10"} << "none" << "90.001";
}

void TestMessageGatherer::deadlines()
{
    QFETCH(Rules, settings);
    QFETCH(QStringList, steps);
    QFETCH(QString, deadline);
    QFETCH(QString, withIdle);

    MessageGatherer gatherer;
    apply(gatherer, settings);
    Script script(gatherer);
    QVERIFY(script.run(steps));
    const auto expected = [](const QString &text) {
        // "none" maps to s_noDeadline. Any other text is converted with the same scale used for
        // the steps.
        return text == QLatin1String("none") ? MessageGatherer::s_noDeadline : moment(text);
    };
    QCOMPARE(gatherer.nextDeadline(false), expected(deadline));
    QCOMPARE(gatherer.nextDeadline(true), expected(withIdle));
}

QTEST_GUILESS_MAIN(TestMessageGatherer)
#include "tst_message_gatherer.moc"
