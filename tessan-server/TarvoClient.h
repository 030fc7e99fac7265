#pragma once

#include "TvpProtocol.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class QTimer;
class QUrl;
class QWebSocket;

// Client of the serial port server. Port commands are blocking requests with a
// time limit: they wait for their answer by processing events, so radar data,
// client messages and timers keep being served meanwhile, and a caller must
// not start a second request from a handler run during the wait. Serial bytes
// travel as binary frames; received frames are split into their 12-byte
// date-time stamp and the data.
class TarvoClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TarvoClient)

public:
    using TvppCommand = tvp::TvppCommand;
    using TvppUsageType = tvp::TvppUsageType;
    using TvppError = tvp::TvppError;

    static constexpr int s_defaultTimeoutMs = 10000;

    explicit TarvoClient(QObject *parent = nullptr);
    ~TarvoClient() override;

    bool connectToServer(const QUrl &url, TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);
    void disconnectFromServer();
    bool isConnected() const;

    bool getPortState(QJsonObject &state, TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);
    bool openPort(const QJsonObject &params, TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);
    bool closePort(TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);
    bool getHandlingParams(QJsonObject &params, TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);
    bool setHandlingParams(const QJsonObject &params, TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);
    bool getUsageType(TvppUsageType &type, TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);
    bool setUsageType(TvppUsageType type, TvppError *error = nullptr, int timeout = s_defaultTimeoutMs);

    QString lastComment() const;

    static QString errorText(TvppError error);
    static QString portInfoReadable(const QJsonObject &params);
    static QString handlingParamsReadable(const QJsonObject &params, const QString &separator = QStringLiteral(", "));
    static QString usageTypeReadable(TvppUsageType type);

public slots:
    void sendData(const QByteArray &data);
    void sendData(const QByteArray &data, int txTimeout, int rxTimeout);

signals:
    void bytesWritten(qint64 bytes);
    void dataReceived(const QByteArray &dateTimeStamp, const QByteArray &data);
    void errorOccured(int error);

private slots:
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void onTvPortTextReceived(const QString &text);
    void onTvPortDataReceived(const QByteArray &data);
    void onTxTimerTimeout();
    void onRxTimerTimeout();

private:
    bool doRequest(TvppCommand command, const QJsonObject &params, TvppError *error, int timeout);
    void doArmCommand(int command, int defaultError);
    int doWaitForAsyncCommand(int timeout);
    void doFinishCommand(int result);
    bool doSendBinary(const QByteArray &data);
    bool doReport(int outcome, TvppError *error);

    QWebSocket *m_socket = nullptr;
    bool m_connected = false;
    QTimer *m_txTimer;
    QTimer *m_rxTimer;
    int m_pendingCommand = -1;
    int m_finishedCommand = -1;
    int m_finishedResult = 0;
    std::unique_ptr<QJsonObject> m_savedResponse;
    QString m_lastComment;
};
