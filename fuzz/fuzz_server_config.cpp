// tessan-server's configuration file read by TessanServer::start: any bytes
// either start the server or are refused, never half of it; a started server
// refuses a second start, and stops and starts again. Input: the file.
//
// Only where the parsed configuration asks for a listening port does the
// target put in one of its own, so that no fixed port is bound; the radar
// connection is never tried, since the server stops before any event runs.

#include "FuzzSupport.h"
#include "JsonText.h"
#include "TessanClientServer.h"
#include "TessanServer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

namespace {

const QString s_keyClientServer = QStringLiteral("client_server");
const QString s_keyWebsocketPort = QStringLiteral("websocket_port");

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// The configuration with the target's own port wherever it names a usable one.
QByteArray withOwnPort(const QByteArray &configuration, quint16 port)
{
    const QJsonDocument document = JsonText::parse(configuration);
    QJsonObject object = document.object();
    QJsonObject clientServer = object.value(s_keyClientServer).toObject();
    if (!document.isObject() || quint16(clientServer.value(s_keyWebsocketPort).toInt(0)) == 0)
        return configuration;
    clientServer.insert(s_keyWebsocketPort, port);
    object.insert(s_keyClientServer, clientServer);
    return QJsonDocument(object).toJson();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    static const quint16 port = freePort();
    FUZZ_CHECK(port != 0);

    const QByteArray configuration = withOwnPort(fuzz::bytes(data, size), port);
    {
        TessanServer server;
        if (server.start(configuration)) {
            FUZZ_CHECK(server.protocolVersion() == 0 || server.protocolVersion() == 1);
            FUZZ_CHECK(server.clientServer() && server.clientServer()->serverPort() == port);
            FUZZ_CHECK(!server.start(configuration));
            server.finish();
            FUZZ_CHECK(server.clientServer() == nullptr);
            // The port is free again at once.
            FUZZ_CHECK(server.start(configuration));
            server.finish();
        } else {
            FUZZ_CHECK(server.protocolVersion() == -1);
            FUZZ_CHECK(server.clientServer() == nullptr);
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
