#include "TessanServer.h"
#include "JsonText.h"
#include "RtvpProtocol.h"
#include "log.h"

#include "TessanClientServer.h"
#include "TessanDataRecorder.h"
#include "TessanSerialHandler.h"
#include "TessanSerialKelmProtocolConverter.h"
#include "TessanSerialVelkProtocolConverter.h"

#include <QJsonDocument>

namespace {

const QString s_keyRadarProtocol = QStringLiteral("radar_protocol");
const QString s_keyRecordRawData = QStringLiteral("record_raw_data");
const QString s_keyClientServer = QStringLiteral("client_server");
const QString s_keySerialInterface = QStringLiteral("serial_interface");

} // namespace

TessanServer::TessanServer(QObject *parent)
    : QObject(parent)
{
}

TessanServer::~TessanServer()
{
    finish();
}

bool TessanServer::start(const QByteArray &configuration)
{
    if (m_clientServer)
        return false;

    m_protocolVersion = -1;
    const QJsonObject object = JsonText::parse(configuration).object();
    const bool complete = !object.isEmpty() && object.contains(s_keyRadarProtocol)
        && object.contains(s_keyRecordRawData) && object.value(s_keyClientServer).isObject();
    const int version = object.value(s_keyRadarProtocol).toInt(-1);
    if (!complete || !doCheckProtocol(version)) {
        logCritical(QStringLiteral("Configuration is wrong or incomplete. Aborting."));
        return false;
    }

    m_recordRawData = object.value(s_keyRecordRawData).toBool(false);
    logInfo(QStringLiteral("Protocol version is (id %1).").arg(highlight(version)));

    m_configuration = std::make_unique<QJsonObject>(object);
    m_clientServer = new TessanClientServer(this);
    if (!m_clientServer->start(object.value(s_keyClientServer).toObject())) {
        doDeleteFields();
        logCritical(QStringLiteral("Unable to start Client Server. Aborting."));
        return false;
    }
    if (!doStartRadarHandler(version, *m_configuration)) {
        doDeleteFields();
        logCritical(QStringLiteral("Unable to start Radar Connection Handler. Aborting."));
        return false;
    }

    connect(m_clientServer, &TessanClientServer::changeProtocol, this, &TessanServer::doChangeProtocol);
    connect(this, &TessanServer::changeProtocolResult, m_clientServer, &TessanClientServer::onChangeProtocolResult);

    m_protocolVersion = version;
    doSetupDataConverter(version);
    doSetupDataRecorder(m_recordRawData);
    doConnectComponents();
    emit changeProtocolResult(version, true);
    return true;
}

void TessanServer::finish()
{
    doDeleteFields();
}

int TessanServer::protocolVersion() const
{
    return m_protocolVersion;
}

TessanClientServer *TessanServer::clientServer() const
{
    return m_clientServer;
}

TessanDataRecorder *TessanServer::recorder() const
{
    return m_recorder;
}

void TessanServer::doChangeProtocol(int versionId)
{
    if (!m_configuration)
        return;
    if (!doCheckProtocol(versionId)) {
        emit changeProtocolResult(m_protocolVersion, false);
        return;
    }
    if (versionId == m_protocolVersion) {
        emit changeProtocolResult(m_protocolVersion, true);
        return;
    }

    if (doStartRadarHandler(versionId, *m_configuration)) {
        doSetupDataConverter(versionId);
        doConnectComponents();
        m_protocolVersion = versionId;
        emit changeProtocolResult(versionId, true);
        return;
    }

    // The handler's start depends only on the configuration, which passed at
    // program start; this returns to the configured version all the same.
    const int fallback = m_configuration->value(s_keyRadarProtocol).toInt(-1);
    m_protocolVersion = fallback;
    doStartRadarHandler(fallback, *m_configuration);
    doSetupDataConverter(fallback);
    doSetupDataRecorder(m_recordRawData);
    doConnectComponents();
    emit changeProtocolResult(fallback, false);
}

bool TessanServer::doCheckProtocol(int version) const
{
    if (version == rtvp::VelkProtocol || version == rtvp::KelmProtocol)
        return true;
    logError(QStringLiteral("Unknown protocol version."));
    return false;
}

bool TessanServer::doStartRadarHandler(int version, const QJsonObject &configuration)
{
    doReleaseHandler();
    if (version != rtvp::VelkProtocol && version != rtvp::KelmProtocol)
        return false;
    m_handler = new TessanSerialHandler(this);
    return m_handler->start(configuration.value(s_keySerialInterface).toObject());
}

void TessanServer::doSetupDataConverter(int version)
{
    doReleaseConverter();
    if (version == rtvp::VelkProtocol)
        m_converter = new TessanSerialVelkProtocolConverter(this);
    else if (version == rtvp::KelmProtocol)
        m_converter = new TessanSerialKelmProtocolConverter(this);
}

void TessanServer::doSetupDataRecorder(bool record)
{
    if (m_recorder) {
        if (m_converter)
            disconnect(m_converter, nullptr, m_recorder, nullptr);
        m_recorder->deleteLater();
        m_recorder = nullptr;
    }
    // A child of the server, so that its file is closed, and flushed, when the server goes.
    if (record)
        m_recorder = new TessanDataRecorder(this);
}

void TessanServer::doConnectComponents()
{
    if (!m_handler || !m_converter || !m_clientServer)
        return;
    connect(m_handler, &ITessanHandler::serverStateChanged, m_clientServer, &TessanClientServer::onServerStateChanged);
    connect(m_handler, &ITessanHandler::sendDataToClient, m_converter, &ITessanDataConverter::handleDataFromDevice);
    connect(m_converter, &ITessanDataConverter::sendDataToClient, m_clientServer, &TessanClientServer::handleDataFromDevice);
    connect(m_converter, &ITessanDataConverter::online, m_handler, &ITessanHandler::markOnline);
    if (m_recorder)
        connect(m_converter, &ITessanDataConverter::sendDataToClient, m_recorder, &TessanDataRecorder::recordData);
    connect(m_clientServer, &TessanClientServer::sendDataToDevice, m_converter, &ITessanDataConverter::handleDataFromClient);
    connect(m_converter, &ITessanDataConverter::sendDataToDevice, m_handler, &ITessanHandler::handleDataFromClient);
}

void TessanServer::doDeleteFields()
{
    m_configuration.reset();
    doReleaseHandler();
    doReleaseConverter();
    if (m_clientServer) {
        disconnect(m_clientServer, nullptr, this, nullptr);
        m_clientServer->finish();
        m_clientServer->deleteLater();
        m_clientServer = nullptr;
    }
}

// A replaced component is cut off from every signal at once and deleted later,
// so nothing reaches it after its replacement.
void TessanServer::doReleaseHandler()
{
    if (!m_handler)
        return;
    m_handler->finish();
    disconnect(m_handler, nullptr, nullptr, nullptr);
    if (m_converter)
        disconnect(m_converter, nullptr, m_handler, nullptr);
    m_handler->deleteLater();
    m_handler = nullptr;
}

void TessanServer::doReleaseConverter()
{
    if (!m_converter)
        return;
    disconnect(m_converter, nullptr, nullptr, nullptr);
    if (m_clientServer)
        disconnect(m_clientServer, nullptr, m_converter, nullptr);
    if (m_handler)
        disconnect(m_handler, nullptr, m_converter, nullptr);
    m_converter->deleteLater();
    m_converter = nullptr;
}
