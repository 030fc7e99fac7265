#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointF>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>

#include <utility>

// Debian's Chromium without a screen, driven over its DevTools protocol on a
// WebSocket: open a page, read what it shows, click and type as a person
// would, take a screenshot. Every exception, console error and report of the
// browser's (a blocked load, a failed request) is collected. The browser runs in
// its own process group, which stop() and the destructor end.
class HeadlessChromium : public QObject
{
    Q_OBJECT

public:
    // TESSAN_CHROMIUM, or chromium on the PATH; empty when there is none.
    static QString executable();

    explicit HeadlessChromium(QObject *parent = nullptr);
    ~HeadlessChromium() override;

    // Starts the browser with an empty profile and a window of this size.
    bool start(const QSize &windowSize);
    // Opens a new tab at `url`, its page the size of the window, and waits until it has
    // loaded; the tab becomes the current one.
    bool open(const QUrl &url);

    // The value of a JavaScript expression in the current tab (a promise is awaited);
    // undefined when it threw or the browser did not answer.
    QJsonValue evaluate(const QString &expression);
    // Waits until the expression is true in the current tab.
    bool waitFor(const QString &expression, int timeoutMs);
    // A left click at the middle of the element, scrolled into view first.
    bool click(const QString &selector);
    // Clicks into the field, selects what it holds and types `text` in its place.
    bool type(const QString &selector, const QString &text);
    // The current tab as PNG.
    QByteArray screenshot();

    // Exceptions, console errors and the browser's error reports of all tabs, as "tab N: text".
    QStringList pageErrors() const { return m_pageErrors; }
    QStringList takePageErrors() { return std::exchange(m_pageErrors, QStringList()); }
    // Why the last call failed, and the browser's own output.
    QString lastError() const { return m_lastError; }
    QString browserOutput();

    void stop();

private:
    QJsonObject call(const QString &method, const QJsonObject &params = QJsonObject(), bool inTab = true,
                     int timeoutMs = 30000);
    void onMessage(const QString &text);
    bool fail(const QString &error);

    QProcess m_process;
    QTemporaryDir m_profile;
    QSize m_windowSize;
    QByteArray m_output;
    QWebSocket m_socket;
    int m_nextId = 1;
    QHash<int, QJsonObject> m_replies;
    QStringList m_sessions; // one per tab, in order of opening
    QString m_session;
    QHash<QString, int> m_loads; // load events per session
    QStringList m_pageErrors;
    QString m_lastError;
};
