#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

// The device handler seen by the rest of the server: it reaches the radar,
// carries its bytes both ways and reports its progress as a server state
// (rtvp::ServerState).
class ITessanHandler : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ITessanHandler)

public:
    explicit ITessanHandler(QObject *parent = nullptr);
    ~ITessanHandler() override;

signals:
    void serverStateChanged(int state, const QString &tvpsUrl, const QString &portName);
    void sendDataToClient(const QByteArray &dateTimeStamp, const QByteArray &message);

public slots:
    virtual void handleDataFromClient(const QByteArray &message) = 0;
    virtual void markOnline() = 0;
    virtual void markOffline() = 0;

public:
    virtual bool start(const QJsonObject &configuration) = 0;
    virtual void finish() = 0;
};
