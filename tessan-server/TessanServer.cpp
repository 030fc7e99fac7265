/*
 * Builds and runs the radar server from a JSON configuration. The text is parsed and its top-level
 * keys checked, then the client server starts, then the serial handler for the chosen protocol
 * version. After that come the framing converter and, when asked, the recorder, and finally their
 * signals are wired. A protocol change from a client releases the handler and converter and builds
 * them again around the same client server. Each release disconnects and deletes later, so a
 * component is never reached after it is replaced.
 */
#include "TessanServer.h"
#include "RtvpProtocol.h"
#include "log.h"

#include "TessanClientServer.h"
#include "TessanDataRecorder.h"
#include "TessanSerialHandler.h"
#include "TessanSerialKelmProtocolConverter.h"
#include "TessanSerialVelkProtocolConverter.h"
#include "config_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace {

const QString s_keyRadarProtocol = QStringLiteral("radar_protocol");
const QString s_keyRecordRawData = QStringLiteral("record_raw_data");
const QString s_keyClientServer = QStringLiteral("client_server");
const QString s_keySerialInterface = QStringLiteral("serial_interface");
const QString s_keyRecordDirectory = QStringLiteral("record_directory");

// This text is used in every refusal of radar_protocol, whether the key is missing or holds a
// wrong value.
const QString s_expectedProtocol = QStringLiteral("0 (Velk) or 1 (Kelm)");
// Where records go unless configured, beside the executable as always; a
// relative record_directory is taken from there too.
const QString s_defaultRecordDirectory = QStringLiteral("records");

const QString s_configurationWrong = QStringLiteral("Configuration is wrong or incomplete. Aborting.");
const QString s_clientServerFailed = QStringLiteral("Unable to start Client Server. Aborting.");
const QString s_handlerFailed = QStringLiteral("Unable to start Radar Connection Handler. Aborting.");

// Only names the fault; it does not stop the caller. The serial handler's own check then sees the
// empty object that toObject() gives for a non-object, and refuses that.
void nameMissingSerialInterface(const QJsonObject &configuration)
{
    const QJsonValue value = configuration.value(s_keySerialInterface);
    if (!value.isObject())
        config_check::refuse(s_keySerialInterface, value, QStringLiteral("an object"));
}

} // namespace

TessanServer::TessanServer(QObject *parent)
    : QObject(parent)
{
}

TessanServer::~TessanServer()
{
    finish();
}

// Runs the same checks as start(), in the same order, and stops at the first component that fails.
// On success it writes `effective` unconditionally, so the pointer must not be null.
bool TessanServer::checkConfiguration(const QByteArray &configuration, QJsonObject *effective)
{
    QJsonObject object;
    QString recordDirectory;
    if (!doReadConfiguration(configuration, &object, &recordDirectory)) {
        logCritical(s_configurationWrong);
        return false;
    }
    QJsonObject clientServer;
    if (!TessanClientServer::checkConfiguration(object.value(s_keyClientServer).toObject(), &clientServer)) {
        logCritical(s_clientServerFailed);
        return false;
    }
    nameMissingSerialInterface(object);
    QJsonObject serialInterface;
    if (!TessanSerialHandler::checkConfiguration(object.value(s_keySerialInterface).toObject(), &serialInterface)) {
        logCritical(s_handlerFailed);
        return false;
    }
    *effective = QJsonObject{
        {s_keyRadarProtocol, object.value(s_keyRadarProtocol).toInt()},
        {s_keyRecordRawData, object.value(s_keyRecordRawData).toBool(false)},
        {s_keyRecordDirectory, recordDirectory},
        {s_keyClientServer, clientServer},
        {s_keySerialInterface, serialInterface},
    };
    return true;
}

bool TessanServer::start(const QByteArray &configuration)
{
    // A running server is marked by its client server; a second start() returns false and changes
    // nothing.
    if (m_clientServer)
        return false;

    // The version stays -1 until both the client server and the handler have started.
    m_protocolVersion = -1;
    QJsonObject object;
    if (!doReadConfiguration(configuration, &object, &m_recordDirectory)) {
        logCritical(s_configurationWrong);
        return false;
    }
    const int version = object.value(s_keyRadarProtocol).toInt(-1);

    m_recordRawData = object.value(s_keyRecordRawData).toBool(false);
    logInfo(QStringLiteral("Protocol version is (id %1).").arg(highlight(version)));

    // This copy is what doChangeProtocol restarts handlers from. doDeleteFields clears it, so
    // protocol requests after finish() are ignored.
    m_configuration = std::make_unique<QJsonObject>(object);
    m_clientServer = new TessanClientServer(this);
    if (!m_clientServer->start(object.value(s_keyClientServer).toObject())) {
        // Either failure undoes everything created so far, the client server included, so a failed
        // start leaves the server as if never started.
        doDeleteFields();
        logCritical(s_clientServerFailed);
        return false;
    }
    if (!doStartRadarHandler(version, *m_configuration)) {
        doDeleteFields();
        logCritical(s_handlerFailed);
        return false;
    }

    // These are wired only after a successful start. doDeleteFields cuts the client server from
    // this object before deleting it.
    connect(m_clientServer, &TessanClientServer::changeProtocol, this, &TessanServer::doChangeProtocol);
    connect(this, &TessanServer::changeProtocolResult, m_clientServer, &TessanClientServer::onChangeProtocolResult);

    m_protocolVersion = version;
    // The converter is created before the recorder, and both before doConnectComponents, which
    // wires nothing unless handler, converter and client server all exist.
    doSetupDataConverter(version);
    doSetupDataRecorder(m_recordRawData);
    doConnectComponents();
    // The initial version reaches the client server as a successful protocol change.
    emit changeProtocolResult(version, true);
    return true;
}

void TessanServer::finish()
{
    doDeleteFields();
}

void TessanServer::stop()
{
    // finish() leaves the recorder alive, so its file is closed here. stopped() is queued rather
    // than emitted, so it arrives on a later turn of the event loop.
    finish();
    if (m_recorder)
        m_recorder->close();
    QTimer::singleShot(0, this, &TessanServer::stopped);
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

// For example, with version 0 running and a request for 1, the handler and converter are replaced.
// The existing recorder is kept and rewired to the new converter. A request for 7 answers with the
// current version and false. A request for the running version answers true without restarting
// anything.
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

// Every missing or wrong top-level key is named before `complete` is judged, so one run reports
// all of them rather than only the first.
bool TessanServer::doReadConfiguration(const QByteArray &text, QJsonObject *object, QString *recordDirectory)
{
    bool isObject = false;
    *object = config_check::parseObject(text, &isObject);
    if (isObject) {
        if (!object->contains(s_keyRadarProtocol))
            config_check::refuse(s_keyRadarProtocol, {QJsonValue::Undefined}, s_expectedProtocol);
        if (!object->contains(s_keyRecordRawData))
            config_check::refuse(s_keyRecordRawData, {QJsonValue::Undefined}, QStringLiteral("true or false"));
        if (!object->value(s_keyClientServer).isObject())
            config_check::refuse(s_keyClientServer, object->value(s_keyClientServer),
                                 QStringLiteral("an object with websocket_port"));
    }
    // An unparsable text or an empty object counts as incomplete.
    const bool complete = !object->isEmpty() && object->contains(s_keyRadarProtocol)
        && object->contains(s_keyRecordRawData) && object->value(s_keyClientServer).isObject();
    if (!complete)
        return false;

    const QJsonValue protocol = object->value(s_keyRadarProtocol);
    const int version = protocol.toInt(-1);
    // An unknown version is named with its value here; doCheckProtocol then logs and fails for the
    // same value.
    if (version != rtvp::VelkProtocol && version != rtvp::KelmProtocol)
        config_check::refuse(s_keyRadarProtocol, protocol, s_expectedProtocol);
    if (!doCheckProtocol(version))
        return false;

    const QJsonValue record = object->value(s_keyRecordRawData);
    // A non-bool record_raw_data is tolerated, not refused; it reads as false later.
    if (!record.isBool())
        config_check::tolerate(s_keyRecordRawData, record, QStringLiteral("true or false"),
                               QStringLiteral("nothing is recorded"));

    const QJsonValue directory = object->value(s_keyRecordDirectory);
    // record_directory is optional. When present, it must be a non-empty string.
    if (!directory.isUndefined() && (!directory.isString() || directory.toString().isEmpty())) {
        config_check::refuse(s_keyRecordDirectory, directory, QStringLiteral("a directory path"));
        return false;
    }
    const QDir base(QCoreApplication::applicationDirPath());
    *recordDirectory = QDir::cleanPath(base.absoluteFilePath(directory.toString(s_defaultRecordDirectory)));
    return true;
}

bool TessanServer::doCheckProtocol(int version)
{
    if (version == rtvp::VelkProtocol || version == rtvp::KelmProtocol)
        return true;
    logError(QStringLiteral("Unknown protocol version."));
    return false;
}

bool TessanServer::doStartRadarHandler(int version, const QJsonObject &configuration)
{
    // The old handler goes first, even when the version is refused, so a false return leaves no
    // handler at all.
    doReleaseHandler();
    if (version != rtvp::VelkProtocol && version != rtvp::KelmProtocol)
        return false;
    nameMissingSerialInterface(configuration);
    m_handler = new TessanSerialHandler(this);
    // The new handler is kept even when its start fails; the caller decides what to do with the
    // result.
    return m_handler->start(configuration.value(s_keySerialInterface).toObject());
}

void TessanServer::doSetupDataConverter(int version)
{
    doReleaseConverter();
    // An unknown version leaves no converter, and doConnectComponents then wires nothing.
    if (version == rtvp::VelkProtocol)
        m_converter = new TessanSerialVelkProtocolConverter(this);
    else if (version == rtvp::KelmProtocol)
        m_converter = new TessanSerialKelmProtocolConverter(this);
}

void TessanServer::doSetupDataRecorder(bool record)
{
    if (m_recorder) {
        // The old recorder is cut from the converter before it is deleted later, so no record
        // reaches it in between.
        if (m_converter)
            disconnect(m_converter, nullptr, m_recorder, nullptr);
        m_recorder->deleteLater();
        m_recorder = nullptr;
    }
    // A child of the server, so that its file is closed, and flushed, when the server goes.
    if (record) {
        m_recorder = new TessanDataRecorder(this);
        m_recorder->setDirectory(m_recordDirectory);
    }
}

void TessanServer::doConnectComponents()
{
    // Does nothing unless all three components exist; the recorder is optional.
    if (!m_handler || !m_converter || !m_clientServer)
        return;
    connect(m_handler, &ITessanHandler::serverStateChanged, m_clientServer, &TessanClientServer::onServerStateChanged);
    // Device data goes handler, converter, client server, with the recorder on the same converter
    // signal. Client data goes back client server, converter, handler.
    connect(m_handler, &ITessanHandler::sendDataToClient, m_converter, &ITessanDataConverter::handleDataFromDevice);
    connect(m_converter, &ITessanDataConverter::sendDataToClient, m_clientServer, &TessanClientServer::handleDataFromDevice);
    // The handler learns it is online only from the converter, once the converter accepts device
    // data.
    connect(m_converter, &ITessanDataConverter::online, m_handler, &ITessanHandler::markOnline);
    if (m_recorder)
        connect(m_converter, &ITessanDataConverter::sendDataToClient, m_recorder, &TessanDataRecorder::recordData);
    connect(m_clientServer, &TessanClientServer::sendDataToDevice, m_converter, &ITessanDataConverter::handleDataFromClient);
    connect(m_converter, &ITessanDataConverter::sendDataToDevice, m_handler, &ITessanHandler::handleDataFromClient);
}

void TessanServer::doDeleteFields()
{
    // The configuration is cleared first, so a protocol request still queued finds none and
    // returns. The recorder is not touched here.
    m_configuration.reset();
    doReleaseHandler();
    doReleaseConverter();
    if (m_clientServer) {
        // The client server is cut from this object before it is finished, so its changeProtocol
        // can no longer start handlers on a server that is shutting down.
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
    // Both the converter's outgoing connections and the incoming ones from the client server and
    // the handler are cut, because a deleteLater'd object can still receive queued signals until
    // it is gone.
    disconnect(m_converter, nullptr, nullptr, nullptr);
    if (m_clientServer)
        disconnect(m_clientServer, nullptr, m_converter, nullptr);
    if (m_handler)
        disconnect(m_handler, nullptr, m_converter, nullptr);
    m_converter->deleteLater();
    m_converter = nullptr;
}
