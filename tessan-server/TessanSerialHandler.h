#pragma once

#include "ITessanHandler.h"
#include "RtvpProtocol.h"
#include "TarvoClient.h"

#include <limits>
#include <memory>

class QTimer;

// Finds the allowed serial port on which the radar talks and keeps it in use,
// through the serial port server: connect, select a port, take the usage type,
// close, set the handling parameters, open, wait for correct radar packets,
// then supervise. Every tick reports its state; failures sleep and retry.
// The requests of a tick wait by processing events, so the handler may be
// finished or released while a tick waits; the tick then ends without
// touching anything of the finished run.
class TessanSerialHandler : public ITessanHandler
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanSerialHandler)

public:
    static constexpr int s_shortIntervalMs = 100;
    static constexpr int s_portFailedIntervalMs = 1000;
    static constexpr int s_errorIntervalMs = 5000;
    static constexpr int s_defaultCheckTimeoutMs = 1000;
    static constexpr int s_maxCheckTimeoutMs = std::numeric_limits<int>::max() / 2;
    static constexpr int s_requestTimeoutMs = 10000;

    explicit TessanSerialHandler(QObject *parent = nullptr);
    ~TessanSerialHandler() override;

    // The checks of start() without connecting; `effective` receives the settings start() would use.
    static bool checkConfiguration(const QJsonObject &configuration, QJsonObject *effective = nullptr);

    bool start(const QJsonObject &configuration) override;
    void finish() override;

    bool isStarted() const;
    int state() const;
    bool isOnline() const;
    int checkTimeout() const;
    // Time until the next tick of the state machine.
    int updateInterval() const;

    bool event(QEvent *event) override;

public slots:
    void handleDataFromClient(const QByteArray &message) override;
    void markOnline() override;
    void markOffline() override;
    void onPortBytesWritten(qint64 bytesWritten);
    void onPortDataReceived(const QByteArray &dateTimeStamp, const QByteArray &data);
    void onPortErrorOccured(int error);
    void doUpdate();

private:
    using TvppError = TarvoClient::TvppError;

    // What the work of one tick decided.
    struct Step
    {
        int nextState;
        int nextInterval;
        bool pause;
    };

    Step doRunState(int state);
    bool doConnectToPort(TvppError &error);
    void doDisconnectFromPort();
    void doSelectPortName();
    bool doPreparePort(TvppError &error);
    void doStartTestingPort();
    bool doConfirmPort();
    bool doCheckWorking();
    // False once the run that started the current tick has been finished.
    bool isCurrentRun() const;
    void doEndTick();

    std::unique_ptr<QJsonObject> m_configuration;
    TarvoClient m_client;
    int m_portIndex = -1;
    int m_state = rtvp::Sleeping;
    QTimer *m_updateTimer;
    bool m_online = false;
    QTimer *m_onlineTimer;

    quint64 m_run = 0;
    quint64 m_tickRun = 0;
    bool m_tickRunning = false;
    bool m_deleteAfterTick = false;
};
