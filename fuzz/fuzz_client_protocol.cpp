// The text commands that clients send to tessan-server's client server, over
// a real loopback WebSocket connection made once: every text gets exactly one
// answer, a small JSON object that echoes an integer command. Input: the text
// of one WebSocket text message.

#include "FuzzSupport.h"
#include "JsonText.h"
#include "RtvpProtocol.h"
#include "TessanClientServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QUrl>
#include <QWebSocket>

#include <functional>

namespace {

constexpr int s_waitMs = 5000;
// The server closes a connection whose message exceeds its limit; that is not what this target is about.
constexpr int s_maxTextBytes = 60 * 1024;
// A command nobody sends; its answer marks the end of the answers to the text before it.
const QString s_marker = QStringLiteral("{\"command\":-424242}");

bool waitFor(const std::function<bool()> &condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(s_waitMs))
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

struct Rig
{
    Rig()
    {
        const quint16 port = freePort();
        FUZZ_CHECK(port != 0);
        FUZZ_CHECK(server.start(QJsonObject{{QStringLiteral("websocket_port"), port}}));
        // As the radar server answers a protocol change.
        QObject::connect(&server, &TessanClientServer::changeProtocol, &server, [this](int version) {
            server.onChangeProtocolResult(version, version == rtvp::VelkProtocol || version == rtvp::KelmProtocol);
        });
        QObject::connect(&client, &QWebSocket::textMessageReceived, &server,
                         [this](const QString &text) { answers.append(text); });
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        // A new client is told the protocol version and the server state.
        FUZZ_CHECK(waitFor([this] { return answers.size() == 2; }));
        client.sendTextMessage(s_marker);
        FUZZ_CHECK(waitFor([this] { return answers.size() == 3; }));
        markerAnswer = answers.takeLast();
        answers.clear();
    }

    TessanClientServer server;
    QWebSocket client;
    QStringList answers;
    QString markerAnswer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    static Rig rig;

    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    if (text.toUtf8().size() > s_maxTextBytes)
        return 0;

    rig.answers.clear();
    rig.client.sendTextMessage(text);
    rig.client.sendTextMessage(s_marker);
    FUZZ_CHECK(waitFor([] { return rig.answers.size() >= 2 && rig.answers.constLast() == rig.markerAnswer; }));
    rig.answers.removeLast();
    FUZZ_CHECK(rig.answers.size() == 1);

    const QString &answer = rig.answers.constFirst();
    FUZZ_CHECK(answer.size() < 1024);
    const QJsonObject reply = QJsonDocument::fromJson(answer.toUtf8()).object();
    FUZZ_CHECK(reply.value(rtvp::s_keyResult).isDouble());
    const QJsonObject request = JsonText::parse(text.toUtf8()).object();
    if (request.contains(rtvp::s_keyCommand)) {
        FUZZ_CHECK(reply.value(rtvp::s_keyCommand).toInt(-1000) == request.value(rtvp::s_keyCommand).toInt(-1));
    } else {
        FUZZ_CHECK(reply == QJsonObject({{rtvp::s_keyResult, rtvp::WrongMessageFormat}}));
    }
    return 0;
}
