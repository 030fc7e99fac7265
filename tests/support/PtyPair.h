#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair standing in for a serial line. The code under test opens
// slaveName() like a serial device; the test reads and writes the master side.
// The master is raw and non-blocking.
class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return m_master >= 0; }
    QString slaveName() const { return m_slaveName; }
    int masterFd() const { return m_master; }

    // Writes all bytes to the master side; false on failure.
    bool write(const QByteArray &data);
    // Reads what is available now from the master side.
    QByteArray readAvailable();
    // Reads until at least `count` bytes arrived or `timeoutMs` passed, processing Qt events meanwhile.
    QByteArray readAtLeast(int count, int timeoutMs);

    // Closes the master side: the slave user sees what an unplugged adapter looks like.
    void closeMaster();
    // Closes the slave fd held by the pair itself (kept open so the line exists before it is opened).
    void closeSlave();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slaveName;
};
