/*
 * Checks HttpRequestHead, an incremental parser for the head of an HTTP request. parse takes the
 * bytes received so far and a size limit, and returns Complete, Incomplete, Malformed or TooLarge.
 * Only after Complete are method, path, header lookups, headerHasToken and size checked. The table
 * covers well-formed heads, partial input, malformed request and field lines, and heads over the
 * limit. A second test feeds growing prefixes to one parser and checks that no prefix gets an
 * early verdict.
 */
#include "HttpRequestHead.h"

#include <QtTest>

class TestHttpRequestHead : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void growingInputKeepsItsVerdict();
};

namespace {

constexpr int s_max = HttpRequestHead::s_defaultMaxSize;

// Pads a field value so the head is exactly size bytes: start is 24 bytes and end 4, so size 100
// gives 72 'f' bytes.
QByteArray headOfSize(int size)
{
    const QByteArray start = "GET / HTTP/1.1\r\nX-Fill: ";
    const QByteArray end = "\r\n\r\n";
    return start + QByteArray(size - start.size() - end.size(), 'f') + end;
}

} // namespace

void TestHttpRequestHead::parse_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("size");     // bytes of the head; -1 unless complete
    QTest::addColumn<bool>("upgrade"); // Upgrade: websocket with Connection: upgrade

    const int complete = HttpRequestHead::Complete;
    const int incomplete = HttpRequestHead::Incomplete;
    const int malformed = HttpRequestHead::Malformed;
    const int tooLarge = HttpRequestHead::TooLarge;
    // Returns the row so the other helpers can append the remaining columns; every row built this
    // way uses the default limit.
    const auto row = [](const char *tag, const QByteArray &input, int status) -> QTestData & {
        return QTest::newRow(tag) << input << s_max << status;
    };
    const auto completeRow = [&](const char *tag, const QByteArray &input, const QByteArray &method, const QByteArray &path,
                                 const QByteArray &host, int size, bool upgrade) {
        row(tag, input, complete) << method << path << host << size << upgrade;
    };
    const auto otherRow = [&](const char *tag, const QByteArray &input, int status) {
        // Fields of non-complete rows are filled only to satisfy the columns; parse() returns
        // before reading them.
        row(tag, input, status) << QByteArray() << QByteArray() << QByteArray() << -1 << false;
    };

    const QByteArray browser = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: Mozilla/5.0\r\n"
                               "Accept: text/html,*/*;q=0.8\r\n\r\n";
    completeRow("browser GET", browser, "GET", "/", "127.0.0.1:8080", browser.size(), false);
    // Bare line feeds are accepted: 21 bytes of request line, 8 of Host and 1 for the empty line
    // make 30.
    completeRow("bare line feeds", "GET /app.js HTTP/1.0\nHost: a\n\n", "GET", "/app.js", "a", 30, false);
    // The query and fragment are cut from the path; with no Host field the lookup gives an empty
    // value.
    completeRow("query and fragment are not the path", "GET /index.html?x=1#top HTTP/1.1\r\n\r\n", "GET", "/index.html",
                "", 36, false);
    // Leading empty lines are skipped but counted: 4 + 16 + 9 + 2 = 31.
    completeRow("empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "h", 31, false);
    // The size stops at the empty line: 18 + 9 + 2 = 29, leaving "body" outside.
    completeRow("bytes after the head are not its own", "POST /x HTTP/1.1\r\nHost: h\r\n\r\nbody", "POST", "/x", "h", 29,
                false);
    // Field names match in any case, and spaces and tabs around the value are trimmed.
    completeRow("field names in any case, values trimmed", "GET / HTTP/1.1\r\nhOsT: \t h:1 \t\r\n\r\n", "GET", "/", "h:1", 33,
                false);
    completeRow("first of repeated fields", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "GET", "/", "one", 40, false);
    const QByteArray upgrade = "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Tokens are found inside a comma list and compared in any case, as "WebSocket" and "Upgrade"
    // show.
    completeRow("WebSocket upgrade with a token list", upgrade, "GET", "/ws", "h", upgrade.size(), true);
    // An Upgrade field alone does not make an upgrade; Connection must also name it.
    completeRow("upgrade without Connection: upgrade", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "GET", "/ws", "", 40,
                false);
    // Bytes above 0x7F are allowed in values, unlike the control character refused further down.
    completeRow("8-bit text in a value", "GET / HTTP/1.1\r\nX: caf\xC3\xA9\r\n\r\n", "GET", "/", "", 28, false);
    // A head of exactly the limit is complete; one byte more is too large.
    completeRow("ends at the limit", headOfSize(s_max), "GET", "/", "", s_max, false);

    otherRow("nothing yet", "", incomplete);
    otherRow("half a request line", "GET /ind", incomplete);
    otherRow("request line only", "GET / HTTP/1.1\r\n", incomplete);
    otherRow("no empty line yet", "GET / HTTP/1.1\r\nHost: h\r\n", incomplete);
    // A carriage return without its line feed does not yet end the head.
    otherRow("carriage return of the last line", "GET / HTTP/1.1\r\nHost: h\r\n\r", incomplete);

    otherRow("request line of two parts", "GET /\r\n", malformed);
    otherRow("two spaces", "GET  / HTTP/1.1\r\n\r\n", malformed);
    otherRow("HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", malformed);
    otherRow("lower-case version", "GET / http/1.1\r\n\r\n", malformed);
    // Binary input that cannot be a request line is refused at once instead of waiting for a line
    // end.
    otherRow("TLS handshake", QByteArray::fromHex("160301020001000001fc0303"), malformed);
    otherRow("zero byte in the target", QByteArray("GET /\0 HTTP/1.1\r\n\r\n", 20), malformed);
    otherRow("space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", malformed);
    otherRow("field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", malformed);
    otherRow("continued field line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", malformed);
    otherRow("control character in a value", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", malformed);
    // A bad field line is reported before the empty line that would end the head arrives.
    otherRow("malformed field before the head ends", "GET / HTTP/1.1\r\n:x\r\n", malformed);

    otherRow("one byte beyond the limit", headOfSize(s_max + 1), tooLarge);
    // Without any line end within the limit the verdict is TooLarge, not Incomplete.
    otherRow("no line end within the limit", "GET /" + QByteArray(s_max, 'a'), tooLarge);
    // s_max / 6 six-byte field lines plus the 16-byte request line pass the limit with no empty
    // line.
    otherRow("fields without end", "GET / HTTP/1.1\r\n" + QByteArray("X: y\r\n").repeated(s_max / 6), tooLarge);
    // The 27-byte head is complete but exceeds a limit of 20.
    QTest::newRow("smaller limit") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n\r\n") << 20 << tooLarge << QByteArray()
                                   << QByteArray() << QByteArray() << -1 << false;
}

void TestHttpRequestHead::parse()
{
    QFETCH(QByteArray, input);
    QFETCH(int, maxSize);
    QFETCH(int, status);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, host);
    QFETCH(int, size);
    QFETCH(bool, upgrade);

    HttpRequestHead head;
    QCOMPARE(int(head.parse(input, maxSize)), status);
    if (status != HttpRequestHead::Complete)
        return;
    QCOMPARE(head.method(), method);
    QCOMPARE(head.path(), path);
    QCOMPARE(head.header("Host"), host);
    // hasHeader is case-insensitive; every complete row with a Host field gives it a non-empty
    // value.
    QCOMPARE(head.hasHeader("host"), !host.isEmpty());
    QCOMPARE(head.size(), size);
    QCOMPARE(head.headerHasToken("Upgrade", "websocket") && head.headerHasToken("Connection", "upgrade"), upgrade);
}

// Bytes arrive in pieces: every prefix of a good head is incomplete, and the
// whole of it complete; every prefix of a bad one past its fault is malformed.
void TestHttpRequestHead::growingInputKeepsItsVerdict()
{
    const QByteArray good = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: text/css\r\n\r\n";
    // One parser serves every call, so each call must judge the given bytes alone, not keep an
    // earlier verdict.
    HttpRequestHead head;
    for (int length = 0; length < good.size(); ++length)
        QVERIFY2(head.parse(good.left(length)) == HttpRequestHead::Incomplete, qPrintable(QString::number(length)));
    QCOMPARE(head.parse(good), HttpRequestHead::Complete);
    QCOMPARE(head.path(), QByteArray("/style.css"));

    const QByteArray bad = "GET / HTTP/1.1\r\nBad Name: x\r\nHost: h\r\n\r\n";
    // The search starts at 16, past the request line's line end, so it finds the end of the bad
    // field line; fault is 29.
    const int fault = bad.indexOf("\r\n", 16) + 2;
    for (int length = fault; length <= bad.size(); ++length)
        QVERIFY2(head.parse(bad.left(length)) == HttpRequestHead::Malformed, qPrintable(QString::number(length)));
}

QTEST_GUILESS_MAIN(TestHttpRequestHead)
#include "tst_http_request_head.moc"
