#pragma once

#include "DocumentListener.h"
#include "ProgramProcess.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The whole chain as an integrator runs it: the radar simulator on a
// pseudo-terminal, tarvo-server, tessan-server and tessan-json-adapter as
// processes, configured from the shipped example files in config/ with only
// ports, paths and the radar protocol changed, and a UDP listener that takes the
// adapter's documents and sends it commands. The programs stop when the chain
// is destroyed, the adapter first.
class ProgramChain
{
public:
    // The radar protocol versions as tessan-server and the adapter number them.
    enum Protocol { Velk = 0, Kelm = 1 };

    explicit ProgramChain(Protocol protocol);
    ~ProgramChain();
    ProgramChain(const ProgramChain &) = delete;
    ProgramChain &operator=(const ProgramChain &) = delete;

    // "velk" or "kelm", as the simulator's --protocol takes it.
    static QString protocolName(Protocol protocol);
    // False for a name that is neither.
    static bool protocolFromName(const QString &name, Protocol *protocol);

    // Starts the four programs, each once the one before it is ready; the
    // simulator gets `simulatorArguments` besides its protocol and line, and its
    // standard input stays open for console commands. False with failure() set
    // and the programs' output printed.
    bool start(const QStringList &simulatorArguments = {});
    QString failure() const { return m_failure; }

    Protocol protocol() const { return m_protocol; }
    DocumentListener &listener() { return m_listener; }
    quint16 adapterPort() const { return m_adapterPort; }
    quint16 tessanPort() const { return m_tessanPort; }
    // The radar's line as tessan-server names it.
    QString radarPort() const { return m_radarPort; }

    ProgramProcess &simulator() { return *m_simulator; }
    ProgramProcess &tarvo() { return *m_tarvo; }
    ProgramProcess &tessan() { return *m_tessan; }
    ProgramProcess &adapter() { return *m_adapter; }

    // A command document with one parameter object, as the adapter expects it.
    static QJsonObject command(const QString &name, const QJsonObject &parameters);
    void sendCommand(const QJsonObject &document);

    bool allRunning() const;
    // Everything the programs printed so far, program by program.
    QString logs() const;
    // Writes logs() to standard error: a failure message cannot hold them, QtTest cuts it at 1 KB.
    void printLogs() const;

private:
    bool doWriteConfigs();
    bool doFail(const QString &what);

    Protocol m_protocol;
    QTemporaryDir m_dir;
    DocumentListener m_listener;
    quint16 m_tvpPort = 0;
    quint16 m_tessanPort = 0;
    quint16 m_adapterPort = 0;
    QString m_radarPort;
    QString m_tessanConfigPath;
    QString m_adapterConfigPath;
    QString m_failure;
    // Declared in start order, so they are destroyed in reverse.
    std::unique_ptr<ProgramProcess> m_simulator;
    std::unique_ptr<ProgramProcess> m_tarvo;
    std::unique_ptr<ProgramProcess> m_tessan;
    std::unique_ptr<ProgramProcess> m_adapter;
};

// main() of a test class that runs against the chain of one protocol version:
// the first argument is "velk" or "kelm", the others go to QtTest, so ctest can
// run the same executable once per version.
template <typename Test>
int chainTestMain(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    ProgramChain::Protocol protocol = ProgramChain::Velk;
    if (arguments.size() < 2 || !ProgramChain::protocolFromName(arguments.at(1), &protocol)) {
        qCritical("Usage: %s velk|kelm [QtTest options]", qPrintable(QFileInfo(arguments.at(0)).fileName()));
        return 2;
    }
    arguments.removeAt(1);
    Test test(protocol);
    return QTest::qExec(&test, arguments);
}
