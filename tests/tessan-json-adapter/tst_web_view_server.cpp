// The web view's server with real sockets on loopback: the files it serves, what
// it refuses, the limits on request heads and on browsers that do not read, the
// document stream on /ws and the commands that come back on it.

#include "AddressAllowList.h"
#include "RawWsPeer.h"
#include "WebViewServer.h"
#include "WsTestClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

// The messages logged while it lives, without colour codes.
class LogCapture
{
public:
    // Installs its handler for the object's lifetime and puts back the previous one on
    // destruction. s_lines is static and cleared on construction, so only one capture at a time
    // gives meaningful text.
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handler)) { s_lines.clear(); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    QString text() const { return s_lines.join(QLatin1Char('\n')); }

private:
    // Strips ANSI colour sequences, made of ESC, "[", digits or semicolons, and "m", so tests can
    // match the plain message text.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*m"));
        s_lines << QString(message).remove(colour);
    }

    // The lines are static because a message handler is a plain function pointer with no object
    // attached.
    static QStringList s_lines;
    QtMessageHandler m_previous;
};

QStringList LogCapture::s_lines;

struct HttpReply
{
    // The status stays 0 when the head's end is never found or the status line is not HTTP/1.1.
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    // Set by the caller: true only when the server closed the connection within the time allowed.
    bool closed = false; // the server closed the connection after it
};

// Splits the head from the body at the first blank line; no chunked decoding is done.
HttpReply parseReply(const QByteArray &bytes, bool closed)
{
    HttpReply reply;
    reply.closed = closed;
    const int end = bytes.indexOf("\r\n\r\n");
    // With no head end, only closed is set: the status is 0 and there are no headers or body.
    if (end < 0)
        return reply;
    // The head is split on newlines; trimmed() removes the carriage returns.
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    // For example, "HTTP/1.1 404 Not Found" gives a status of 404.
    if (statusLine.size() >= 2 && statusLine.at(0) == "HTTP/1.1")
        reply.status = statusLine.at(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        // A line with no colon gives indexOf -1, so left(-1) and mid(0) use the whole line as both
        // name and value. A repeated header name keeps its last value.
        const int colon = lines.at(i).indexOf(':');
        reply.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    reply.body = bytes.mid(end + 4);
    return reply;
}

// Sends `request` and reads until the server closes the connection.
HttpReply exchange(quint16 port, const QByteArray &request, int timeoutMs = 5000)
{
    // Connects, sends the request and reads until the server closes the connection; the body is
    // everything after the head.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A failed connection returns a default reply: status 0 and not closed.
    if (!socket.waitForConnected(5000))
        return HttpReply();
    socket.write(request);
    QByteArray bytes;
    // qWaitFor runs the event loop; the reply counts as closed only if the socket disconnects
    // within timeoutMs.
    const bool closed = QTest::qWaitFor(
        [&] {
            bytes += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    // This last read takes any bytes that arrived after the loop's final check.
    bytes += socket.readAll();
    return parseReply(bytes, closed);
}

// A minimal request with a Host header, as HTTP/1.1 requires.
QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QByteArray resource(const QString &path)
{
    QFile file(path);
    // A resource that cannot be read gives placeholder text that never matches a served body, so
    // the failure shows its path.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(no resource " + path.toUtf8() + ")");
}

QByteArray upgradeRequest(quint16 port, const QByteArray &origin = QByteArray(), const QByteArray &host = QByteArray())
{
    QByteArray request = "GET /ws HTTP/1.1\r\nHost: " + (host.isEmpty() ? "127.0.0.1:" + QByteArray::number(port) : host)
                         + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.isEmpty())
        request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}

QJsonObject settings(bool allowCommands, quint16 port = 0)
{
    // Port 0 lets the system choose; serverPort() reads back the port actually used.
    return QJsonObject{{"address", "127.0.0.1"}, {"port", port}, {"allow_commands", allowCommands}};
}

QUrl wsUrl(const WebViewServer &server)
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.serverPort()));
}

QByteArray document(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray stateDocument(int code)
{
    return document({{"name", "STATE"}, {"sensor_id", "S"}, {"state_code", code}, {"state_time", "2026-12-13T04:00:00.000Z"}});
}

QByteArray framesDocument(int cycle, const QByteArray &filler = QByteArray())
{
    // The filler only pads the document's size, for the backlog test.
    return document({{"name", "OBJECTS"}, {"cycle_id", cycle}, {"rows", 0}, {"rows_data", QJsonArray()},
                     {"filler", QString::fromLatin1(filler)}});
}

} // namespace

class TestWebViewServer : public QObject
{
    Q_OBJECT

private slots:
    void servesFixedFiles_data();
    void servesFixedFiles();
    void requestHeadLimits_data();
    void requestHeadLimits();
    void tooManyHeadsAtOnce();
    void documentsInOrderLastStateFirst();
    void commands_data();
    void commands();
    void webSocketOrigin_data();
    void webSocketOrigin();
    void slowBrowserIsCutOff();
    void listenAddress_data();
    void listenAddress();
    void takenPortFailsStart();
    void shutdownWithConnections();
};

void TestWebViewServer::servesFixedFiles_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body"); // empty: not compared
    QTest::addColumn<QByteArray>("allow");

    // Expected bodies are the files compiled into the resources, so a row fails if the server
    // serves anything else.
    const QByteArray html = resource(QStringLiteral(":/webview/index.html"));
    const QByteArray text = "text/plain; charset=utf-8";
    QTest::newRow("page") << get("/") << 200 << QByteArray("text/html; charset=utf-8") << html << QByteArray();
    QTest::newRow("page by name") << get("/index.html") << 200 << QByteArray("text/html; charset=utf-8") << html
                                  << QByteArray();
    QTest::newRow("page with a query") << get("/?reload=1") << 200 << QByteArray("text/html; charset=utf-8") << html
                                       << QByteArray();
    QTest::newRow("script") << get("/app.js") << 200 << QByteArray("text/javascript; charset=utf-8")
                            << resource(QStringLiteral(":/webview/app.js")) << QByteArray();
    QTest::newRow("style sheet") << get("/style.css") << 200 << QByteArray("text/css; charset=utf-8")
                                 << resource(QStringLiteral(":/webview/style.css")) << QByteArray();
    QTest::newRow("HTTP/1.0") << QByteArray("GET /app.js HTTP/1.0\r\n\r\n") << 200
                              << QByteArray("text/javascript; charset=utf-8") << resource(QStringLiteral(":/webview/app.js"))
                              << QByteArray();
    QTest::newRow("unknown path") << get("/nothing") << 404 << text << QByteArray("Not found\n") << QByteArray();
    // Only the fixed names are served; the resource prefix is not a path on the server.
    QTest::newRow("resource path") << get("/webview/app.js") << 404 << text << QByteArray() << QByteArray();
    // "/../app.js" is not resolved to "/app.js".
    QTest::newRow("dot segments") << get("/../app.js") << 404 << text << QByteArray() << QByteArray();
    // /ws without an upgrade is treated like any unknown path.
    QTest::newRow("/ws without upgrade") << get("/ws") << 404 << text << QByteArray() << QByteArray();
    // Refusals of a method carry "Allow: GET".
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}") << 405 << text
                          << QByteArray("Method not allowed\n") << QByteArray("GET");
    QTest::newRow("HEAD") << QByteArray("HEAD /app.js HTTP/1.1\r\n\r\n") << 405 << text << QByteArray() << QByteArray("GET");
    QTest::newRow("upgrade by another method") << QByteArray("PUT /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n") << 405
                                               << text << QByteArray() << QByteArray("GET");
    // A first line that is not a request gets a 400.
    QTest::newRow("not HTTP") << QByteArray("hello there\r\n\r\n") << 400 << text << QByteArray("Bad request\n")
                              << QByteArray();
}

void TestWebViewServer::servesFixedFiles()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, allow);

    // Each row gets a new server with commands off.
    WebViewServer server;
    QVERIFY(server.start(settings(false)));
    const HttpReply reply = exchange(server.serverPort(), request);
    QCOMPARE(reply.status, status);
    // Every reply, whether page, error or refusal, ends with the server closing the connection.
    QVERIFY(reply.closed);
    QCOMPARE(reply.headers.value("content-type"), contentType);
    // Content-Length must equal the bytes actually received after the head.
    QCOMPARE(reply.headers.value("content-length").toInt(), reply.body.size());
    // A header that is absent reads as empty, which matches rows that expect no Allow header.
    QCOMPARE(reply.headers.value("allow"), allow);
    if (!body.isEmpty())
        QCOMPARE(reply.body, body);
    if (status == 200) {
        // The page may fetch nothing from anywhere but this server.
        QVERIFY(reply.headers.value("content-security-policy").contains("default-src 'none'"));
        QVERIFY(reply.headers.value("content-security-policy").contains("connect-src 'self'"));
        QCOMPARE(reply.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QVERIFY(!reply.body.isEmpty());
    }
}

void TestWebViewServer::requestHeadLimits_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // sent 100 ms apart
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("heldToTheLimit"); // answered only when the time limit ran out

    // Each pad line is 19 bytes, so the head is 16 + 500 × 19 = 9516 bytes. It must get a 431 at
    // once, before the time limit.
    QTest::newRow("oversized head") << QList<QByteArray>{"GET / HTTP/1.1\r\n" + QByteArray("X-Pad: 0123456789\r\n").repeated(500)}
                                    << 431 << false;
    // Nothing is sent at all, so the reply can come only from the time limit.
    QTest::newRow("silent connection") << QList<QByteArray>() << 408 << true;
    QTest::newRow("head that never ends") << QList<QByteArray>{"GET / HTTP/1.1\r\nHost: h\r\n"} << 408 << true;
    // The limit holds for the whole head, not for each pause.
    QList<QByteArray> dribble;
    // 36 single bytes sent 100 ms apart would take 3.6 s. A 408 at the 1 s limit shows the server
    // times the whole head, not each pause.
    for (const char c : QByteArray("GET / HTTP/1.1\r\nX-Slow: 0123456789\r\n"))
        dribble << QByteArray(1, c);
    QTest::newRow("head in dribbles") << dribble << 408 << true;
}

void TestWebViewServer::requestHeadLimits()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, status);
    QFETCH(bool, heldToTheLimit);

    constexpr int timeoutMs = 1000;
    WebViewServer server;
    // The head timeout is set before start so that it applies to this connection.
    server.setHeadTimeout(timeoutMs);
    QVERIFY(server.start(settings(false)));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(socket.waitForConnected(5000));
    QElapsedTimer clock;
    clock.start();
    QByteArray bytes;
    const auto closed = [&] {
        bytes += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    };
    // After each piece the test waits up to 100 ms, and stops sending once the server has closed.
    for (const QByteArray &piece : pieces) {
        socket.write(piece);
        if (QTest::qWaitFor(closed, 100))
            break;
    }
    // The close must come within 4 s beyond the limit.
    QVERIFY(QTest::qWaitFor(closed, timeoutMs + 4000));
    const qint64 elapsed = clock.elapsed();
    const HttpReply reply = parseReply(bytes + socket.readAll(), true);
    QCOMPARE(reply.status, status);
    // 50 ms of slack below the limit allows for timer granularity.
    if (heldToTheLimit)
        QVERIFY2(elapsed >= timeoutMs - 50, qPrintable(QString::number(elapsed)));
    else
        QVERIFY2(elapsed < timeoutMs, qPrintable(QString::number(elapsed)));
}

// Connections that send nothing cannot keep the page from others for long, nor
// grow without bound: past the limit new ones are closed at once.
void TestWebViewServer::tooManyHeadsAtOnce()
{
    WebViewServer server;
    // A long head timeout keeps the idle connections from being cut during the test.
    server.setHeadTimeout(60000);
    QVERIFY(server.start(settings(false)));

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Exactly s_maxPendingHeads connections sit without sending anything.
    for (int i = 0; i < WebViewServer::s_maxPendingHeads; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(idle.back()->waitForConnected(5000));
    }
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    // One connection past the limit is closed without any reply, which gives status 0 but closed
    // set.
    const HttpReply refused = exchange(server.serverPort(), get("/"));
    QVERIFY(refused.closed);
    QCOMPARE(refused.status, 0);
    // It is closed at once, not held until a timeout.
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY2(log.text().contains(QStringLiteral("connections are sending their requests")), qPrintable(log.text()));

    // Those that do send their heads are answered, and free their places.
    for (auto &socket : idle)
        socket->write(get("/style.css"));
    for (auto &socket : idle)
        QVERIFY(QTest::qWaitFor([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // With the places freed, a new connection is served again.
    QCOMPARE(exchange(server.serverPort(), get("/")).status, 200);
}

void TestWebViewServer::documentsInOrderLastStateFirst()
{
    WebViewServer server;
    QVERIFY(server.start(settings(false)));

    // Nothing sent yet: a browser gets only the greeting.
    WsTestClient early;
    QVERIFY(early.open(wsUrl(server)));
    const QJsonObject greeting = early.nextJson();
    QCOMPARE(greeting.value("name").toString(), QStringLiteral("WEB_VIEW"));
    // "off" because settings(false) disables commands.
    QCOMPARE(greeting.value("commands").toString(), QStringLiteral("off"));

    server.sendDocument(stateDocument(0));
    server.sendDocument(framesDocument(1));
    server.sendDocument(stateDocument(2));
    server.sendDocument(framesDocument(2));
    // Of the four documents sent, only the first is checked here; the other three are counted
    // below.
    QCOMPARE(early.nextJson(), QJsonDocument::fromJson(stateDocument(0)).object());

    // A later browser gets the last STATE at once, none of the frames before it.
    WsTestClient late;
    QVERIFY(late.open(wsUrl(server)));
    QCOMPARE(late.nextJson().value("name").toString(), QStringLiteral("WEB_VIEW"));
    // The late client gets the last STATE, with code 2, but not the OBJECTS of cycle 2 that
    // followed it.
    QCOMPARE(late.nextJson(), QJsonDocument::fromJson(stateDocument(2)).object());

    // Every document after that, byte for byte and in order, to both.
    QList<QByteArray> sent;
    // This sends 500 frames, cycles 3 to 502, and a STATE after every hundredth cycle: 100, 200,
    // 300, 400 and 500. That makes 505 documents in all.
    for (int cycle = 3; cycle < 503; ++cycle) {
        sent << framesDocument(cycle);
        server.sendDocument(sent.last());
        if (cycle % 100 == 0) {
            // The state codes come out as 0, 1, -1, 0 and 1 for cycles 100 to 500.
            sent << stateDocument(cycle % 3 - 1);
            server.sendDocument(sent.last());
        }
    }
    QTRY_COMPARE(late.texts().size(), 2 + sent.size());
    // The early client expects 1 greeting + 4 earlier documents + 505 = 510 texts; the late one
    // expects 2 + 505 = 507.
    QTRY_COMPARE(early.texts().size(), 1 + 4 + sent.size());
    for (int i = 0; i < sent.size(); ++i) {
        // The offsets skip what each client received before the loop: 2 for the late client, 5 for
        // the early one.
        QCOMPARE(late.texts().at(2 + i).toUtf8(), sent.at(i));
        QCOMPARE(early.texts().at(5 + i).toUtf8(), sent.at(i));
    }
    QCOMPARE(server.clientCount(), 2);
    late.close();
    // Closing a client lowers the count only once the server sees the disconnect, hence QTRY.
    QTRY_COMPARE(server.clientCount(), 1);
}

void TestWebViewServer::commands_data()
{
    QTest::addColumn<bool>("allowCommands");
    QTest::addColumn<QStringList>("allowedClients"); // udp_sender.allowed_clients
    QTest::addColumn<QString>("greeting");           // "commands" of WEB_VIEW
    QTest::addColumn<QString>("error");              // empty: the command is taken

    // With commands off the allow-list is ignored, even when it contains the client's address.
    QTest::newRow("off") << false << QStringList() << "off" << "Commands are not allowed on the web view.";
    QTest::newRow("off, address allowed") << false << QStringList{"127.0.0.1"} << "off"
                                          << "Commands are not allowed on the web view.";
    QTest::newRow("allowed, no allow-list") << true << QStringList() << "allowed" << QString();
    QTest::newRow("allowed, address in the allow-list") << true << QStringList{"10.0.0.0/8", "127.0.0.0/8"} << "allowed"
                                                        << QString();
    QTest::newRow("allowed, address not in the allow-list") << true << QStringList{"10.0.0.0/8", "::1"} << "refused"
                                                            << "Commands from this address are not allowed.";
}

void TestWebViewServer::commands()
{
    QFETCH(bool, allowCommands);
    QFETCH(QStringList, allowedClients);
    QFETCH(QString, greeting);
    QFETCH(QString, error);

    WebViewServer server;
    AddressAllowList allowList;
    // An empty list parses successfully.
    QVERIFY(allowList.parse(allowedClients));
    server.setAllowedClients(allowList);
    QVERIFY(server.start(settings(allowCommands)));
    QSignalSpy commands(&server, &WebViewServer::commandReceived);

    WsTestClient browser;
    // The bystander is used to check that replies to the sender reach no one else.
    WsTestClient bystander;
    QVERIFY(browser.open(wsUrl(server)));
    QVERIFY(bystander.open(wsUrl(server)));
    QCOMPARE(browser.nextJson().value("commands").toString(), greeting);
    QCOMPARE(bystander.nextJson().value("commands").toString(), greeting);

    // Logging is captured only after the greetings, so it holds only what the commands cause.
    LogCapture log;
    const QByteArray command = R"({"name":"SET_CHANNEL","count":1,"data":[{"channel_id":3}]})";
    // Identical commands are not merged; each must be forwarded.
    for (int i = 0; i < 3; ++i)
        browser.sendText(QString::fromUtf8(command));
    browser.sendBinary("[]");
    // The empty text is neither forwarded nor answered, so exactly 3 text commands and 1 binary
    // one are expected.
    browser.sendText(QString()); // nothing, as an empty datagram is nothing
    if (error.isEmpty()) {
        QTRY_COMPARE(commands.size(), 4);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(commands.at(i).at(0).toByteArray(), command);
        QCOMPARE(commands.at(3).at(0).toByteArray(), QByteArray("[]"));
    } else {
        // Each of the four non-empty messages gets the error in order; an extra reply would make
        // the STATE checks below fail.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(browser.nextJson(), (QJsonObject{{"error", error}}));
        // Told once per browser, not once per command.
        QCOMPARE(log.text().count(QStringLiteral("Commands from web view client")), 1);
        // The log names the refused browser's own port.
        QVERIFY2(log.text().contains(QStringLiteral("port %1").arg(browser.socket().localPort())), qPrintable(log.text()));
    }
    // The answers are the converter's to send; a refusal goes to the sender only.
    server.sendDocument(stateDocument(2));
    // The bystander's first document after the greeting is this STATE, so it received no refusals.
    QCOMPARE(bystander.nextJson(), QJsonDocument::fromJson(stateDocument(2)).object());
    QCOMPARE(browser.nextJson(), QJsonDocument::fromJson(stateDocument(2)).object());
    // Refused commands never reach commandReceived.
    QCOMPARE(commands.size(), error.isEmpty() ? 4 : 0);
}

void TestWebViewServer::webSocketOrigin_data()
{
    QTest::addColumn<QByteArray>("origin"); // "%1" stands for the server's port
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("status");

    QTest::newRow("no Origin (not a browser)") << QByteArray() << QByteArray("127.0.0.1:%1") << 101;
    QTest::newRow("the page's own origin") << QByteArray("http://127.0.0.1:%1") << QByteArray("127.0.0.1:%1") << 101;
    // The scheme and name case differ between Origin and Host, yet this is accepted, so the
    // comparison ignores case.
    QTest::newRow("own origin by name") << QByteArray("http://LocalHost:%1") << QByteArray("localhost:%1") << 101;
    QTest::newRow("another site") << QByteArray("http://example.org") << QByteArray("127.0.0.1:%1") << 403;
    QTest::newRow("another port") << QByteArray("http://127.0.0.1:1") << QByteArray("127.0.0.1:%1") << 403;
    QTest::newRow("https page") << QByteArray("https://127.0.0.1:%1") << QByteArray("127.0.0.1:%1") << 403;
    QTest::newRow("opaque origin") << QByteArray("null") << QByteArray("127.0.0.1:%1") << 403;
    // A blank Host leaves nothing to match the Origin against, so the upgrade is refused.
    QTest::newRow("Origin without Host") << QByteArray("http://127.0.0.1:%1") << QByteArray(" ") << 403;
}

// Another site's page in the same browser must not reach the radar through the view.
void TestWebViewServer::webSocketOrigin()
{
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, host);
    QFETCH(int, status);

    WebViewServer server;
    QVERIFY(server.start(settings(true)));
    const QByteArray port = QByteArray::number(server.serverPort());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(socket.waitForConnected(5000));
    // "%1" in the row's origin and host is replaced by the server's port.
    socket.write(upgradeRequest(server.serverPort(), QByteArray(origin).replace("%1", port), QByteArray(host).replace("%1", port)));
    QByteArray answer;
    // Only the head of the answer is needed to judge the status.
    QVERIFY(QTest::qWaitFor([&] { return (answer += socket.readAll()).contains("\r\n\r\n"); }, 5000));
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "), answer.constData());
    // Only accepted upgrades count as clients; QTRY allows for the count being updated later.
    QTRY_COMPARE(server.clientCount(), status == 101 ? 1 : 0);
}

void TestWebViewServer::slowBrowserIsCutOff()
{
    constexpr qint64 limit = 256 * 1024;
    WebViewServer server;
    // The second limit of 1 GiB is far above what this test can send (at most 2000 × 16 KiB, about
    // 31 MiB).
    server.setBacklogLimits(limit, 1024 * 1024 * 1024);
    QVERIFY(server.start(settings(false)));

    WsTestClient reader;
    QVERIFY(reader.open(wsUrl(server)));
    RawWsPeer stalled;
    QVERIFY(stalled.open(server.serverPort(), "/ws"));
    stalled.stall();
    // Both clients must be registered before any frames are sent.
    QTRY_COMPARE(server.clientCount(), 2);

    // The warning must name the stalled peer's local port.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Client \\(.*address 127\\.0\\.0\\.1.*port .*%1.*\\) does not "
                                                           "take its data")
                                                .arg(stalled.socket().localPort())));
    // Frames at the reader's pace until the stalled browser is given up; a cap keeps a broken limit finite.
    const QByteArray filler(16 * 1024, 'x');
    int sent = 0;
    // Each frame is sent only after the reader has received the previous one, so the reader is
    // never behind. The loop ends when the stalled client is dropped or after 2000 frames.
    while (server.clientCount() == 2 && sent < 2000) {
        server.sendDocument(framesDocument(sent++, filler));
        QTRY_VERIFY_WITH_TIMEOUT(reader.texts().size() == 1 + sent, 5000);
    }
    QCOMPARE(server.clientCount(), 1);
    // 16 KiB frames need at least 17 sends to pass 256 KiB, since 16 × 16384 is exactly the limit.
    QVERIFY2(sent * filler.size() > limit, qPrintable(QString::number(sent)));
    // The reader lost nothing and goes on.
    server.sendDocument(stateDocument(2));
    QTRY_COMPARE(reader.texts().size(), 2 + sent);
    for (int i = 0; i < sent; ++i)
        QCOMPARE(reader.texts().at(1 + i).toUtf8(), framesDocument(i, filler));
    QVERIFY(reader.isConnected());
}

void TestWebViewServer::listenAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("overIPv4");
    QTest::addColumn<bool>("overIPv6");

    QTest::newRow("IPv4 loopback") << "127.0.0.1" << true << false;
    QTest::newRow("IPv6 loopback") << "::1" << false << true;
    // "::" must accept both IPv4 and IPv6 loopback connections.
    QTest::newRow(":: is every address") << "::" << true << true;
    QTest::newRow("0.0.0.0 is every IPv4 address") << "0.0.0.0" << true << false;
}

void TestWebViewServer::listenAddress()
{
    QFETCH(QString, address);
    QFETCH(bool, overIPv4);
    QFETCH(bool, overIPv6);

    QTcpServer probe;
    // The probe only checks that IPv6 loopback exists, and is closed before the server starts.
    if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
        QSKIP("This machine has no IPv6 loopback.");
    probe.close();

    WebViewServer server;
    QVERIFY(server.start(QJsonObject{{"address", address}, {"port", 0}}));
    for (const auto &[loopback, reached] : {std::pair{QHostAddress::LocalHost, overIPv4},
                                           std::pair{QHostAddress::LocalHostIPv6, overIPv6}}) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(loopback), server.serverPort());
        // A connection must succeed exactly for the families the row expects.
        QCOMPARE(socket.waitForConnected(5000), reached);
        if (!reached)
            continue;
        socket.write(get("/style.css"));
        QVERIFY(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000));
        // A reachable address must also be served, not only accepted.
        QVERIFY(socket.readAll().startsWith("HTTP/1.1 200 OK\r\n"));
    }
}

void TestWebViewServer::takenPortFailsStart()
{
    QTcpServer taken;
    // Holding this port makes the server's listen fail.
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    WebViewServer server;
    LogCapture log;
    QVERIFY(!server.start(settings(true, taken.serverPort())));
    QVERIFY2(log.text().contains(QStringLiteral("Unable to listen for the web view on 127.0.0.1 port %1: ").arg(taken.serverPort())),
             qPrintable(log.text()));
    // No success line may appear after a failed start.
    QVERIFY(!log.text().contains(QStringLiteral("Web view on")));
}

// A browser connected and a head half sent: the server goes without leaks or
// use of freed sockets (the sanitizer build checks).
void TestWebViewServer::shutdownWithConnections()
{
    // The server is on the heap so that it can be destroyed in the middle of the test.
    auto server = std::make_unique<WebViewServer>();
    QVERIFY(server->start(settings(true)));
    const quint16 port = server->serverPort();
    WsTestClient browser;
    QVERIFY(browser.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port))));
    QTcpSocket halfHead;
    halfHead.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(halfHead.waitForConnected(5000));
    halfHead.write("GET / HTTP/1.1\r\n");
    // Only the WebSocket counts as a client; the half-sent head does not.
    QTRY_COMPARE(server->clientCount(), 1);
    // A document is sent so that the client has data in flight when the server is destroyed.
    server->sendDocument(stateDocument(2));

    server.reset();
    // Destroying the server must close both the WebSocket and the pending head connection.
    QTRY_VERIFY(!browser.isConnected());
    QTRY_COMPARE(halfHead.state(), QAbstractSocket::UnconnectedState);
}

QTEST_GUILESS_MAIN(TestWebViewServer)
#include "tst_web_view_server.moc"
