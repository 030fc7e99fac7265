/*
 * Runs a private mosquitto broker for a test. start() picks a port once, writes a fresh
 * configuration file into the temporary directory and launches the program through ProgramProcess,
 * then waits for its "running" line. setUsers and setTls change nothing until the next start,
 * because doWriteConfiguration reads them only then. A restart reuses the port and keeps the
 * previous process's output in m_earlierLogs, so log() covers every run; the destructor stops the
 * process.
 */
#include "MosquittoBroker.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace {

// Tries PATH first, then the sbin directories, which are often not on a user's PATH; an empty
// result means neither has the program.
QString findProgram(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
}

} // namespace

MosquittoBroker::MosquittoBroker() = default;

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

QString MosquittoBroker::programPath()
{
    return findProgram(QStringLiteral("mosquitto"));
}

void MosquittoBroker::setTls(const QString &certificateFile, const QString &keyFile)
{
    m_certificateFile = certificateFile;
    m_keyFile = keyFile;
}

bool MosquittoBroker::start()
{
    if (!m_dir.isValid() || programPath().isEmpty())
        return false;
    // The port is chosen only on the first start; later starts reuse it, so clients can reconnect
    // to the same port after stop().
    if (m_port == 0)
        m_port = ProgramProcess::freeTcpPort();
    QString configPath;
    if (!doWriteConfiguration(&configPath))
        return false;
    // The previous process's output is saved before make_unique replaces and destroys it, so log()
    // still shows it.
    if (m_process)
        m_earlierLogs += m_process->allOutput();
    m_process = std::make_unique<ProgramProcess>(programPath());
    ++m_starts;
    if (!m_process->start({QStringLiteral("-c"), configPath}))
        return false;
    // Each start has its own "running" line, and only after the listener is open.
    return m_process->waitForOutput(QStringLiteral("running"), 10000);
}

void MosquittoBroker::stop()
{
    if (m_process)
        m_process->stop();
}

bool MosquittoBroker::isRunning()
{
    // False before the first start, because m_process is still null.
    return m_process && m_process->process().state() == QProcess::Running;
}

QString MosquittoBroker::log()
{
    return m_earlierLogs + (m_process ? m_process->allOutput() : QString());
}

bool MosquittoBroker::doWriteConfiguration(QString *path)
{
    QByteArray config;
    config += "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
    config += "persistence false\n";
    // Standard output would be buffered into a pipe.
    config += "log_dest stderr\n";
    config += "log_type all\n";
    config += "connection_messages true\n";
    // As root it would change to user "mosquitto", who may not read the test's files.
    if (::geteuid() == 0)
        config += "user root\n";
    if (!m_certificateFile.isEmpty()) {
        config += "certfile " + QFile::encodeName(m_certificateFile) + "\n";
        config += "keyfile " + QFile::encodeName(m_keyFile) + "\n";
    }
    if (m_users.isEmpty()) {
        config += "allow_anonymous true\n";
    } else {
        const QString passwordFile = m_dir.filePath(QStringLiteral("passwords"));
        // The password file is rebuilt on every start. Removing it first means the first
        // mosquitto_passwd call gets -c to create the file, and later calls append to it.
        QFile::remove(passwordFile);
        for (auto it = m_users.constBegin(); it != m_users.constEnd(); ++it) {
            // The broker takes only hashed passwords, which its own tool writes.
            QStringList arguments{QStringLiteral("-b")};
            if (!QFileInfo::exists(passwordFile))
                arguments << QStringLiteral("-c");
            arguments << passwordFile << it.key() << it.value();
            // Any nonzero result aborts the start. This includes the negative codes
            // QProcess::execute gives when the tool cannot be run or crashes.
            if (QProcess::execute(findProgram(QStringLiteral("mosquitto_passwd")), arguments) != 0)
                return false;
        }
        config += "allow_anonymous false\n";
        config += "password_file " + QFile::encodeName(passwordFile) + "\n";
    }
    *path = m_dir.filePath(QStringLiteral("mosquitto-%1.conf").arg(m_starts));
    QFile file(*path);
    // Succeeds only when the file opens and every byte is written.
    return file.open(QIODevice::WriteOnly) && file.write(config) == config.size();
}
