// tessan-json-adapter's configuration file read by TessanJsonAdapter::start:
// any bytes either start the adapter with all its parts or are refused with
// none; a started adapter refuses a second start, and stops and starts again.
// Input: the file.
//
// The parsed configuration is changed only where it would reach the network:
// the UDP port becomes 0 (any free port) and a server URL with a host points
// at 127.0.0.1 port 1, where nothing answers, so no fuzzed address is looked
// up or connected to.

#include "FuzzSupport.h"
#include "JsonText.h"
#include "IJsonSender.h"
#include "ITessanSerialConnectionClient.h"
#include "TessanJsonAdapter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

const QString s_keyServerUrl = QStringLiteral("server_url");
const QString s_keyUdpSender = QStringLiteral("udp_sender");
const QString s_keyBindingPort = QStringLiteral("binding_port");

QByteArray withoutNetwork(const QByteArray &configuration)
{
    const QJsonDocument document = JsonText::parse(configuration);
    if (!document.isObject())
        return configuration;
    QJsonObject object = document.object();
    bool changed = false;

    QJsonObject udpSender = object.value(s_keyUdpSender).toObject();
    if (udpSender.contains(s_keyBindingPort)) {
        udpSender.insert(s_keyBindingPort, 0);
        object.insert(s_keyUdpSender, udpSender);
        changed = true;
    }
    QUrl url(object.value(s_keyServerUrl).toString(), QUrl::TolerantMode);
    if (url.isValid() && !url.host().isEmpty()) {
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(1);
        object.insert(s_keyServerUrl, url.toString());
        changed = true;
    }
    return changed ? QJsonDocument(object).toJson() : configuration;
}

bool hasAllParts(const TessanJsonAdapter &adapter)
{
    return adapter.client() && adapter.converter() && adapter.sender();
}

bool hasNoPart(const TessanJsonAdapter &adapter)
{
    return !adapter.client() && !adapter.converter() && !adapter.sender();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    const QByteArray configuration = withoutNetwork(fuzz::bytes(data, size));
    {
        TessanJsonAdapter adapter;
        if (adapter.start(configuration)) {
            FUZZ_CHECK(hasAllParts(adapter));
            const QUrl url = adapter.client()->url();
            FUZZ_CHECK(url.isEmpty() || url.host().isEmpty() || url.host() == QLatin1String("127.0.0.1"));
            FUZZ_CHECK(!adapter.start(configuration));
            adapter.finish();
            FUZZ_CHECK(hasNoPart(adapter));
            FUZZ_CHECK(adapter.start(configuration));
            adapter.finish();
        } else {
            FUZZ_CHECK(hasNoPart(adapter));
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
