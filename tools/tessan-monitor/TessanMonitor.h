#pragma once

#include "RtvpProtocol.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class ITessanClient;

// Watches a tessan-server as a radar client would: prints the server's state,
// the radar's state and, every few frames, the decoded road objects; can also
// ask the radar for its hardware and firmware texts and frequency channel.
class TessanMonitor : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanMonitor)

public:
    struct Options
    {
        QUrl url;
        int protocol = rtvp::VelkProtocol;
        int printEvery = 15;   // print one frame out of this many
        int frames = 0;        // quit after printing this many frames; 0 = run on
        int timeoutMs = 0;     // overall time limit; 0 = none
        bool query = false;    // ask the radar about itself once it works
    };

    explicit TessanMonitor(const Options &options, QObject *parent = nullptr);

    void start();

signals:
    void done(int exitCode);

private:
    struct ObjectLine
    {
        quint8 id;
        double xSpeed, ySpeed, xRange, yRange, length;
    };

    void onFrameFinished();
    void onRadarStateChanged(int state);
    void onCommandStateChanged(int command, int state, int error);
    void doQueryRadar();
    void doCheckDone();
    void doFinish(int exitCode);

    Options m_options;
    ITessanClient *m_client;
    QTimer m_deadline;
    QDateTime m_frameTime;
    quint64 m_cycle = 0;
    QString m_uptime;
    QList<ObjectLine> m_objects;
    quint64 m_framesSeen = 0;
    int m_framesPrinted = 0;
    int m_serverState = -2;
    bool m_queried = false;
    int m_answersPending = 0;
    bool m_finished = false;
};
