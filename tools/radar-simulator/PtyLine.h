#pragma once

#include "IRadarLine.h"

class QSocketNotifier;

// The radar's end of a pseudo-terminal that stands in for its serial line.
// Programs open the slave side (slaveName(), or a symbolic link to it) like a
// serial device; the radar reads and writes the master side. The slave stays
// open here as well, so the line exists while nobody has it open.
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
    bool canTake(int count) const override;

private:
    void onMasterReadable();
    int doUnreadCount() const;
    void doDropUnread();
    void doClose();

    int m_master = -1;
    int m_slave = -1;
    QSocketNotifier *m_notifier = nullptr;
    QString m_slaveName;
    QString m_linkPath;
    bool m_dropReported = false;
};
