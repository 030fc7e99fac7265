#pragma once

#include <QObject>
#include <QStringList>

class ITessanClient;

// Records the radar client's frame, decoding and command signals in emission
// order as short texts such as "uptimeInfo(1,0,0,0,0)", so a test can compare a
// whole sequence with one list.
class ClientSignalLog : public QObject
{
    Q_OBJECT

public:
    explicit ClientSignalLog(ITessanClient *client);

    QStringList entries() const { return m_entries; }
    // The entries without frameStarted, frameDateTimeUtc and frameFinished.
    QStringList results() const;
    void clear() { m_entries.clear(); }

private:
    void add(const QString &name, const QStringList &arguments = {});

    QStringList m_entries;
};
