#pragma once

#include "ProgramProcess.h"

#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A mosquitto broker of the test's own on a loopback port chosen at run time,
// with a generated configuration file and no persistence, so that no broker of
// the system is ever involved. Stopped (then killed) when destroyed, also when
// the test fails.
class MosquittoBroker
{
public:
    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // The broker's program, or an empty string when mosquitto is not installed.
    static QString programPath();

    // With users, only they may connect, each with its password.
    void setUsers(const QMap<QString, QString> &users) { m_users = users; }
    // A TLS listener with this certificate and key instead of a plain one.
    void setTls(const QString &certificateFile, const QString &keyFile);

    // Starts on a free port, or on the port it had before a stop(); waits until it listens.
    bool start();
    void stop();
    bool isRunning();
    quint16 port() const { return m_port; }
    QString log();

private:
    bool doWriteConfiguration(QString *path);

    QTemporaryDir m_dir;
    QMap<QString, QString> m_users;
    QString m_certificateFile;
    QString m_keyFile;
    quint16 m_port = 0;
    int m_starts = 0;
    QString m_earlierLogs;
    std::unique_ptr<ProgramProcess> m_process;
};
