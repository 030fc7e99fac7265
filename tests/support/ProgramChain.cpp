/*
 * Builds and runs the test chain of four programs. start() binds the UDP listener, probes free
 * ports and rewrites the shipped tessan-server and adapter configurations into the temporary
 * directory. It then launches radar-simulator, tarvo-server, tessan-server and tessan-json-adapter
 * in that order, waiting for each one's ready line in its output before starting the next. The
 * simulator's line is the last allowed port of the rewritten tessan-server configuration, so both
 * sides name the same path. Any failed step stores a reason and prints all output gathered so far.
 */
#include "ProgramChain.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

namespace {

// A missing file, or one that is not a JSON object, yields an empty object, which doWriteConfigs()
// treats as failure.
QJsonObject readShippedConfig(const QString &fileName)
{
    QFile file(QStringLiteral(TESSAN_CONFIG_DIR "/") + fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// True only when the whole serialized document was written; a short write counts as failure.
bool writeConfig(const QString &path, const QJsonObject &config)
{
    QFile file(path);
    const QByteArray content = QJsonDocument(config).toJson();
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

ProgramChain::ProgramChain(Protocol protocol)
    : m_protocol(protocol)
{
}

ProgramChain::~ProgramChain() = default;

QString ProgramChain::protocolName(Protocol protocol)
{
    return protocol == Kelm ? QStringLiteral("kelm") : QStringLiteral("velk");
}

bool ProgramChain::protocolFromName(const QString &name, Protocol *protocol)
{
    for (const Protocol candidate : {Velk, Kelm}) {
        if (name == protocolName(candidate)) {
            *protocol = candidate;
            return true;
        }
    }
    return false;
}

bool ProgramChain::start(const QStringList &simulatorArguments)
{
    if (!m_dir.isValid())
        return doFail(QStringLiteral("no temporary directory"));
    // Bound first, so its port is known when the adapter's listeners are written into its
    // configuration.
    if (!m_listener.bind())
        return doFail(QStringLiteral("the UDP listener cannot bind"));
    // All ports are chosen and written into the configurations before any program starts; a probe
    // returning 0 means no port could be had.
    m_tvpPort = ProgramProcess::freeTcpPort();
    m_tessanPort = ProgramProcess::freeTcpPort();
    m_adapterPort = ProgramProcess::freeUdpPort();
    if (m_tvpPort == 0 || m_tessanPort == 0 || m_adapterPort == 0)
        return doFail(QStringLiteral("no free port"));
    if (!doWriteConfigs())
        return doFail(QStringLiteral("the configurations cannot be written from the shipped files"));

    m_simulator = std::make_unique<ProgramProcess>(QStringLiteral("radar-simulator"));
    // The protocol name and the radar's line come first; the caller's simulatorArguments are
    // appended after them.
    const QStringList lineArguments{QStringLiteral("-m"), QStringLiteral("--protocol"), protocolName(m_protocol),
                                    QStringLiteral("--link"), m_radarPort};
    // Readiness is a text match on the program's collected output; the next program is started
    // only once that text appears.
    if (!m_simulator->start(lineArguments + simulatorArguments, QString(), true)
        || !m_simulator->waitForOutput(QStringLiteral("Radar simulator ready on"))) {
        return doFail(QStringLiteral("radar-simulator did not get ready"));
    }

    m_tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    if (!m_tarvo->start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(m_tvpPort)})
        || !m_tarvo->waitForOutput(QStringLiteral("started listening"))) {
        return doFail(QStringLiteral("tarvo-server did not get ready"));
    }

    m_tessan = std::make_unique<ProgramProcess>(QStringLiteral("tessan-server"));
    if (!m_tessan->start({QStringLiteral("-m"), QStringLiteral("-c"), m_tessanConfigPath})
        || !m_tessan->waitForOutput(QStringLiteral("Starting Client Server"))) {
        return doFail(QStringLiteral("tessan-server did not get ready"));
    }

    m_adapter = std::make_unique<ProgramProcess>(QStringLiteral("tessan-json-adapter"));
    if (!m_adapter->start({QStringLiteral("-m"), QStringLiteral("-c"), m_adapterConfigPath})
        || !m_adapter->waitForOutput(QStringLiteral("Starting UDP Sender on port %1").arg(m_adapterPort))) {
        return doFail(QStringLiteral("tessan-json-adapter did not get ready"));
    }
    return true;
}

bool ProgramChain::doWriteConfigs()
{
    QJsonObject tessanConfig = readShippedConfig(QStringLiteral("tessan-server.json"));
    QJsonObject adapterConfig = readShippedConfig(QStringLiteral("tessan-json-adapter.json"));
    if (tessanConfig.isEmpty() || adapterConfig.isEmpty())
        return false;

    // The allowed ports move into the temporary directory; the radar answers on the last one.
    QJsonObject serialInterface = tessanConfig.value(QStringLiteral("serial_interface")).toObject();
    QStringList allowedPorts;
    const QJsonArray shippedPorts = serialInterface.value(QStringLiteral("allowed_ports")).toArray();
    for (const QJsonValue &port : shippedPorts)
        allowedPorts << m_dir.filePath(QFileInfo(port.toString()).fileName());
    if (allowedPorts.isEmpty())
        return false;
    // This path is given to the simulator with --link, tying the radar's line to an allowed port.
    m_radarPort = allowedPorts.constLast();
    serialInterface.insert(QStringLiteral("allowed_ports"), QJsonArray::fromStringList(allowedPorts));
    serialInterface.insert(QStringLiteral("tvp_server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(m_tvpPort));
    tessanConfig.insert(QStringLiteral("serial_interface"), serialInterface);
    QJsonObject clientServer = tessanConfig.value(QStringLiteral("client_server")).toObject();
    clientServer.insert(QStringLiteral("websocket_port"), m_tessanPort);
    tessanConfig.insert(QStringLiteral("client_server"), clientServer);
    // The enum's numeric value is what is written, e.g. Kelm is written as 1.
    tessanConfig.insert(QStringLiteral("radar_protocol"), int(m_protocol));

    adapterConfig.insert(QStringLiteral("server_url"), QStringLiteral("ws://127.0.0.1:%1").arg(m_tessanPort));
    adapterConfig.insert(QStringLiteral("radar_protocol"), int(m_protocol));
    QJsonObject udpSender = adapterConfig.value(QStringLiteral("udp_sender")).toObject();
    udpSender.insert(QStringLiteral("binding_port"), m_adapterPort);
    // Replaces any shipped listeners with a single loopback entry pointing at this chain's
    // listener.
    udpSender.insert(QStringLiteral("listeners"),
                     QJsonArray{QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.0.1")},
                                            {QStringLiteral("port"), m_listener.port()}}});
    adapterConfig.insert(QStringLiteral("udp_sender"), udpSender);

    // Both configurations keep their shipped file names inside the temporary directory, where the
    // programs are pointed with -c.
    m_tessanConfigPath = m_dir.filePath(QStringLiteral("tessan-server.json"));
    m_adapterConfigPath = m_dir.filePath(QStringLiteral("tessan-json-adapter.json"));
    return writeConfig(m_tessanConfigPath, tessanConfig) && writeConfig(m_adapterConfigPath, adapterConfig);
}

bool ProgramChain::doFail(const QString &what)
{
    // Always returns false, so callers can return its result directly.
    m_failure = what;
    printLogs();
    return false;
}

QJsonObject ProgramChain::command(const QString &name, const QJsonObject &parameters)
{
    // count is 1 to match the single object placed in data.
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("count"), 1},
                       {QStringLiteral("data"), QJsonArray{parameters}}};
}

void ProgramChain::sendCommand(const QJsonObject &document)
{
    // Addressed to the adapter's binding port as written into its configuration.
    m_listener.send(document, m_adapterPort);
}

bool ProgramChain::allRunning() const
{
    // Going through the unique_ptrs lets a program that was never created, after an early failure
    // in start(), count as not running instead of being dereferenced.
    for (const auto *program : {&m_simulator, &m_tarvo, &m_tessan, &m_adapter}) {
        if (!*program || (*program)->process().state() != QProcess::Running)
            return false;
    }
    return true;
}

QString ProgramChain::logs() const
{
    QString text;
    const std::pair<const char *, ProgramProcess *> programs[] = {
        {"radar-simulator", m_simulator.get()},
        {"tarvo-server", m_tarvo.get()},
        {"tessan-server", m_tessan.get()},
        {"tessan-json-adapter", m_adapter.get()},
    };
    for (const auto &program : programs) {
        // Programs not yet created are skipped, so logs() also works after a failed start().
        if (program.second)
            text += QStringLiteral("\n===== %1 =====\n%2").arg(QLatin1String(program.first), program.second->allOutput());
    }
    return text;
}

void ProgramChain::printLogs() const
{
    // Flushed at once so the output appears even if the test ends right after.
    std::fputs(logs().toUtf8().constData(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}
