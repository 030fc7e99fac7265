#pragma once

#include "IRadarLine.h"

class QSocketNotifier;

// The radar's end of a pseudo-terminal that stands in for its serial line.
// Programs open the slave side (name(), or a symbolic link to it) like a
// serial device; the radar reads and writes the master side. The slave stays
// open here as well, so the line exists while nobody has it open.
// Lossless, it keeps what the pseudo-terminal does not take yet and writes it
// as soon as there is room, instead of dropping unread bytes.
class PtyLine : public IRadarLine
{
    Q_OBJECT
    Q_DISABLE_COPY(PtyLine)

public:
    // Unread bytes beyond this are stale: nobody listens, so they are dropped as
    // a serial line without a listener would lose them.
    static constexpr int s_maxUnreadBytes = 2048;

    explicit PtyLine(QObject *parent = nullptr);
    ~PtyLine() override;

    bool open() override;
    bool isOpen() const { return m_master >= 0; }
    QString name() const override { return m_slaveName; }

    // Makes `path` a symbolic link to the slave side. An existing symbolic link is
    // replaced; any other existing file is left alone and the call fails.
    bool createLink(const QString &path);
    // Removes the link made by createLink, unless it was changed to point elsewhere meanwhile.
    void removeLink();

    bool write(const QByteArray &bytes) override;
    void setLossless(bool lossless) override { m_lossless = lossless; }
    bool canTake(int count) const override;

private:
    void onMasterReadable();
    bool doWritePending();
    void doDropUnread();
    void doClose();

    int m_master = -1;
    int m_slave = -1;
    QSocketNotifier *m_notifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_pending; // lossless only: written, not yet taken by the pseudo-terminal
    QString m_slaveName;
    QString m_linkPath;
    bool m_dropReported = false;
    bool m_lossless = false;
};
