#pragma once

#include "AddressAllowList.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QTcpServer>

class QSocketNotifier;
class QTcpSocket;
class QTimer;
class QWebSocketServer;

// Accepts TCP connections for a WebSocket server and decides which ones it
// gets, before a byte of them is read: peers outside the allow-list and
// connections beyond the limit are closed at once, and a connection that has
// not finished its WebSocket handshake within a few seconds is closed too
// (Qt's own handshake time-out does not cover connections handed over this
// way). When the process has no file descriptor left, accepting pauses for a
// second instead of being retried in a tight loop. Nagle's rule is switched
// off on each connection: otherwise a small frame sent behind an
// unacknowledged one waits for the peer's delayed acknowledgement, tens of
// milliseconds. The WebSocket server itself does not listen.
class LowDelayListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(LowDelayListener)

public:
    // Well under the 1024 descriptors a service may hold by default.
    static constexpr int s_defaultMaxConnections = 100;
    static constexpr int s_maxMaxConnections = 10000;
    // A client on a slow link needs a fraction of this for its upgrade request.
    static constexpr int s_defaultHandshakeTimeoutMs = 5000;
    static constexpr int s_acceptPauseMs = 1000;
    // The same refusal is logged at most this often (per peer where it names one).
    static constexpr qint64 s_reportIntervalMs = 60000;

    explicit LowDelayListener(QWebSocketServer *server, QObject *parent = nullptr);
    ~LowDelayListener() override;

    // `settingName` is the option or key an operator changes; the log lines name it.
    void setMaxConnections(int count, const QString &settingName);
    int maxConnections() const { return m_maxConnections; }
    void setAllowedClients(const AddressAllowList &allowed, const QString &settingName);
    void setHandshakeTimeout(int ms) { m_handshakeTimeoutMs = ms; }

    // listen() with the accepting of this class; false with errorString() set.
    bool startListening(const QHostAddress &address, quint16 port);
    void stopListening();

    // Connections accepted and not closed yet, those still in their handshake included.
    int connectionCount() const { return m_open.size(); }

private:
    void onAcceptReady();
    void doAdmit(QTcpSocket *socket);
    void doRefuse(QTcpSocket *socket);
    void doPauseAccepting(int error);
    void doForget(const QObject *socket);
    // True when the line under `key` was not logged within the report interval.
    bool doMayReport(const QString &key);
    static QString doDescribePeer(const QTcpSocket *socket);

    QWebSocketServer *m_server;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_resumeTimer;
    int m_maxConnections = s_defaultMaxConnections;
    QString m_maxConnectionsName;
    AddressAllowList m_allowed;
    QString m_allowedName;
    int m_handshakeTimeoutMs = s_defaultHandshakeTimeoutMs;
    QSet<const QObject *> m_open;
    QSet<const QObject *> m_inHandshake;
    qint64 m_refusedSinceReport = 0;
    QElapsedTimer m_clock;
    QHash<QString, qint64> m_lastReports;
};
