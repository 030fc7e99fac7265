/*
 * Starts a headless Chromium in its own process group and drives it over its DevTools WebSocket:
 * call sends one numbered command and waits for the reply that onMessage files under that id,
 * while onMessage also counts page loads and collects page errors per session. start must succeed
 * before open, which creates a tab and makes its session the target of later in-tab commands;
 * evaluate, waitFor, click, type and screenshot all build on call. Failure paths record their
 * reason through fail, which returns false so callers can return it directly.
 */
#include "HeadlessChromium.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include <sys/types.h>

namespace {

// Cap on kept browser output; the output handler keeps only the newest this many bytes.
constexpr int s_maxOutput = 1024 * 1024;

QString quoted(const QString &text)
{
    // Serialises the text as a one-element JSON array and strips the brackets, leaving a quoted,
    // escaped string literal that is also valid JavaScript; for example a"b becomes "a\"b".
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

} // namespace

QString HeadlessChromium::executable()
{
    // A configured value wins even when it cannot be found: an empty string is then returned, with
    // no fallback to the names below. A value found on PATH is returned as given, not resolved.
    const QString configured = qEnvironmentVariable("TESSAN_CHROMIUM");
    if (!configured.isEmpty())
        return QStandardPaths::findExecutable(configured).isEmpty() && !QFile::exists(configured) ? QString() : configured;
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

HeadlessChromium::HeadlessChromium(QObject *parent)
    : QObject(parent)
{
    // Stderr is merged into stdout so browserOutput holds both streams in arrival order.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] {
        m_output += m_process.readAllStandardOutput();
        // For example, at 1 MiB plus 10 bytes the oldest 10 bytes are dropped.
        if (m_output.size() > s_maxOutput)
            m_output = m_output.right(s_maxOutput);
    });
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &HeadlessChromium::onMessage);
}

HeadlessChromium::~HeadlessChromium()
{
    stop();
}

bool HeadlessChromium::start(const QSize &windowSize)
{
    const QString program = executable();
    if (program.isEmpty())
        return fail(QStringLiteral("no chromium"));
    // The profile directory is passed as the user data directory, and the DevTools port file is
    // read from it below.
    if (!m_profile.isValid())
        return fail(QStringLiteral("no temporary directory for the profile"));
    m_windowSize = windowSize;
    // Its own process group, so that no renderer outlives the test.
    m_process.setProgram(QStringLiteral("setsid"));
    // A remote debugging port of 0 makes the browser pick a free port, which it reports only
    // through the file read below.
    m_process.setArguments({program,
                            QStringLiteral("--headless"),
                            QStringLiteral("--no-sandbox"),
                            QStringLiteral("--disable-gpu"),
                            QStringLiteral("--disable-quic"),
                            QStringLiteral("--no-first-run"),
                            QStringLiteral("--no-default-browser-check"),
                            // Without these it tries to reach the maker's hosts.
                            QStringLiteral("--disable-background-networking"),
                            QStringLiteral("--disable-component-update"),
                            QStringLiteral("--disable-sync"),
                            QStringLiteral("--disable-extensions"),
                            QStringLiteral("--disable-dev-shm-usage"),
                            QStringLiteral("--hide-scrollbars"),
                            QStringLiteral("--mute-audio"),
                            QStringLiteral("--force-device-scale-factor=1"),
                            QStringLiteral("--remote-debugging-port=0"),
                            QStringLiteral("--user-data-dir=") + m_profile.path(),
                            QStringLiteral("--window-size=%1,%2").arg(windowSize.width()).arg(windowSize.height()),
                            QStringLiteral("about:blank")});
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return fail(QStringLiteral("chromium did not start: %1").arg(m_process.errorString()));

    // The browser names its DevTools port and path in this file once it listens.
    QStringList active;
    // Polls until the file holds at least a port line and a path line, or the browser has exited;
    // an exit leaves fewer than two lines and is reported as failure.
    const bool listening = QTest::qWaitFor(
        [&] {
            QFile file(m_profile.filePath(QStringLiteral("DevToolsActivePort")));
            if (file.open(QIODevice::ReadOnly))
                active = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return active.size() >= 2 || m_process.state() == QProcess::NotRunning;
        },
        30000);
    if (!listening || active.size() < 2)
        return fail(QStringLiteral("chromium did not open its DevTools port"));
    // The first line is the port and the second the browser's WebSocket path, appended directly
    // after the port.
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(active.at(0), active.at(1))));
    if (!QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 10000))
        return fail(QStringLiteral("no DevTools connection: %1").arg(m_socket.errorString()));
    return true;
}

bool HeadlessChromium::open(const QUrl &url)
{
    // Creating and attaching a tab are browser-level commands, so they go without a session.
    const QJsonObject target = call(QStringLiteral("Target.createTarget"), {{"url", "about:blank"}}, false);
    const QString targetId = target.value("result").toObject().value("targetId").toString();
    if (targetId.isEmpty())
        return false;
    // With flatten, later commands reach this tab over the same socket by naming its sessionId,
    // which call adds when inTab is true.
    const QJsonObject attached = call(QStringLiteral("Target.attachToTarget"), {{"targetId", targetId}, {"flatten", true}}, false);
    m_session = attached.value("result").toObject().value("sessionId").toString();
    if (m_session.isEmpty())
        return false;
    // Kept so onMessage can label events by the tab's position in this list; the newest tab
    // receives all later in-tab calls.
    m_sessions.append(m_session);
    // These enable the events onMessage handles: console calls and exceptions, log entries and
    // load events.
    for (const char *domain : {"Runtime.enable", "Log.enable", "Page.enable"}) {
        if (!call(QLatin1String(domain)).contains(QLatin1String("result")))
            return false;
    }
    // The page gets the whole window, whatever the browser keeps for itself.
    const QJsonObject metrics{{"width", m_windowSize.width()}, {"height", m_windowSize.height()},
                              {"deviceScaleFactor", 1}, {"mobile", false}};
    if (!call(QStringLiteral("Emulation.setDeviceMetricsOverride"), metrics).contains(QLatin1String("result")))
        return false;
    // Taken before navigating, so only a load event arriving after this point can end the wait
    // below.
    const int loads = m_loads.value(m_session);
    const QJsonObject navigated = call(QStringLiteral("Page.navigate"), {{"url", url.toString()}});
    const QString navigationError = navigated.value("result").toObject().value("errorText").toString();
    // When call has failed it returns an empty object after recording its own error, which this
    // message then replaces, with an empty reason.
    if (!navigated.contains(QLatin1String("result")) || !navigationError.isEmpty())
        return fail(QStringLiteral("%1 did not load: %2").arg(url.toString(), navigationError));
    if (!QTest::qWaitFor([&] { return m_loads.value(m_session) > loads; }, 30000))
        return fail(QStringLiteral("%1 did not finish loading").arg(url.toString()));
    return true;
}

QJsonValue HeadlessChromium::evaluate(const QString &expression)
{
    // returnByValue asks for the result as JSON rather than a handle, and awaitPromise makes a
    // promise yield its settled value.
    const QJsonObject reply = call(QStringLiteral("Runtime.evaluate"),
                                   {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    const QJsonObject result = reply.value("result").toObject();
    if (result.contains(QLatin1String("exceptionDetails"))) {
        const QJsonObject details = result.value("exceptionDetails").toObject();
        fail(QStringLiteral("%1 threw %2").arg(expression,
                                               details.value("exception").toObject().value("description").toString(
                                                   details.value("text").toString())));
        return QJsonValue(QJsonValue::Undefined);
    }
    const QJsonObject value = result.value("result").toObject();
    // Without a value field the result is Undefined when the page returned undefined or call
    // failed and gave an empty reply, otherwise Null.
    if (!value.contains(QLatin1String("value")))
        return value.value("type").toString() == QLatin1String("undefined") || reply.isEmpty()
                   ? QJsonValue(QJsonValue::Undefined)
                   : QJsonValue(QJsonValue::Null);
    return value.value("value");
}

bool HeadlessChromium::waitFor(const QString &expression, int timeoutMs)
{
    // Boolean() turns any truthy value into true; an exception or failed call gives Undefined,
    // whose toBool is false, so polling simply continues.
    const QString test = QStringLiteral("Boolean(%1)").arg(expression);
    if (QTest::qWaitFor([&] { return evaluate(test).toBool(); }, timeoutMs))
        return true;
    return fail(QStringLiteral("not true within %1 ms: %2").arg(timeoutMs).arg(expression));
}

bool HeadlessChromium::click(const QString &selector)
{
    // The element is scrolled to the middle of the viewport first, so the centre is in viewport
    // coordinates, as dispatchMouseEvent takes them. A missing element returns null, which
    // toObject turns into an empty object.
    const QJsonObject centre =
        evaluate(QStringLiteral("(() => { const e = document.querySelector(%1); if (!e) return null;"
                                " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
                                " return {x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width}; })()")
                     .arg(quoted(selector)))
            .toObject();
    // Zero width counts as not visible; height is not checked.
    if (centre.isEmpty() || centre.value("w").toDouble() <= 0)
        return fail(QStringLiteral("no visible element %1").arg(selector));
    const double x = centre.value("x").toDouble();
    const double y = centre.value("y").toDouble();
    // Move, press and release at one point, with button and click count only on press and release.
    for (const char *type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        QJsonObject event{{"type", type}, {"x", x}, {"y", y}};
        if (qstrcmp(type, "mouseMoved") != 0) {
            event.insert("button", "left");
            event.insert("clickCount", 1);
        }
        if (!call(QStringLiteral("Input.dispatchMouseEvent"), event).contains(QLatin1String("result")))
            return false;
    }
    return true;
}

bool HeadlessChromium::type(const QString &selector, const QString &text)
{
    if (!click(selector))
        return false;
    // After click has focused the field, select() marks its whole content so insertText replaces
    // it instead of appending; the trailing true is the expression's value, and a missing element
    // makes it throw and yield Undefined.
    if (evaluate(QStringLiteral("document.querySelector(%1).select(), true").arg(quoted(selector))) != QJsonValue(true))
        return false;
    return call(QStringLiteral("Input.insertText"), {{"text", text}}).contains(QLatin1String("result"));
}

QByteArray HeadlessChromium::screenshot()
{
    const QJsonObject reply = call(QStringLiteral("Page.captureScreenshot"), {{"format", "png"}});
    // A failed call gives an empty reply and so an empty byte array.
    return QByteArray::fromBase64(reply.value("result").toObject().value("data").toString().toLatin1());
}

QString HeadlessChromium::browserOutput()
{
    // Picks up output not yet delivered to the handler; output read here is not cut to the cap.
    m_output += m_process.readAllStandardOutput();
    return QString::fromUtf8(m_output);
}

void HeadlessChromium::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Asks the browser to close itself while the socket is still up, waiting at most 5 s; it is a
    // browser-level command.
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        call(QStringLiteral("Browser.close"), QJsonObject(), false, 5000);
    m_socket.abort();
    // Read before waiting, because processId() gives 0 once the process has finished; the signals
    // below use it as the group id.
    const auto group = pid_t(m_process.processId());
    // Escalates: 10 s for a clean exit, then SIGTERM to the whole group, then SIGKILL.
    if (!m_process.waitForFinished(10000)) {
        ::kill(-group, SIGTERM);
        if (!m_process.waitForFinished(5000))
            ::kill(-group, SIGKILL);
        m_process.waitForFinished(5000);
    }
    // Helpers of the browser that linger are of its group, and of nobody else's.
    if (group > 0 && ::kill(-group, 0) == 0)
        ::kill(-group, SIGKILL);
    m_output += m_process.readAllStandardOutput();
}

QJsonObject HeadlessChromium::call(const QString &method, const QJsonObject &params, bool inTab, int timeoutMs)
{
    // Without a connection nothing is sent and an empty object comes back; callers treat a missing
    // result as failure.
    if (m_socket.state() != QAbstractSocket::ConnectedState) {
        fail(QStringLiteral("%1: no DevTools connection").arg(method));
        return QJsonObject();
    }
    // Each call gets a new id, so replies are matched even when they arrive out of order.
    const int id = m_nextId++;
    QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
    if (inTab)
        message.insert("sessionId", m_session);
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    // qWaitFor processes events, so onMessage files replies during the wait; the wait also ends
    // when the socket drops, and a reply still missing then counts as no answer.
    if (!QTest::qWaitFor([&] { return m_replies.contains(id) || m_socket.state() != QAbstractSocket::ConnectedState; },
                         timeoutMs)
        || !m_replies.contains(id)) {
        fail(QStringLiteral("%1: no answer within %2 ms").arg(method).arg(timeoutMs));
        return QJsonObject();
    }
    // take removes the reply, so m_replies only holds replies nobody collected, such as those
    // arriving after their call timed out.
    const QJsonObject reply = m_replies.take(id);
    // A protocol error also yields an empty object, the same shape callers see on a timeout.
    if (reply.contains(QLatin1String("error"))) {
        fail(QStringLiteral("%1: %2").arg(method, reply.value("error").toObject().value("message").toString()));
        return QJsonObject();
    }
    return reply;
}

void HeadlessChromium::onMessage(const QString &text)
{
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    // Messages with an id are replies to call; all others are events.
    if (message.contains(QLatin1String("id"))) {
        m_replies.insert(message.value("id").toInt(), message);
        return;
    }
    const QString session = message.value("sessionId").toString();
    const QString method = message.value("method").toString();
    const QJsonObject params = message.value("params").toObject();
    // A session missing from m_sessions, such as the empty one of a browser-level event, is
    // labelled tab -1.
    const QString tab = QStringLiteral("tab %1: ").arg(m_sessions.indexOf(session));
    if (method == QLatin1String("Page.loadEventFired")) {
        // open compares this count with the one it took before navigating.
        m_loads[session] += 1;
    } else if (method == QLatin1String("Runtime.exceptionThrown")) {
        const QJsonObject details = params.value("exceptionDetails").toObject();
        m_pageErrors << tab + details.value("exception").toObject().value("description").toString(details.value("text").toString());
    } else if (method == QLatin1String("Runtime.consoleAPICalled")) {
        const QString type = params.value("type").toString();
        // Only console.error and console.assert calls are kept as page errors.
        if (type != QLatin1String("error") && type != QLatin1String("assert"))
            return;
        QStringList words;
        for (const QJsonValue &argument : params.value("args").toArray()) {
            const QJsonObject object = argument.toObject();
            // Primitive arguments carry a value; others are shown by their description.
            words << (object.contains(QLatin1String("value")) ? object.value("value").toVariant().toString()
                                                               : object.value("description").toString());
        }
        m_pageErrors << tab + QStringLiteral("console.%1: %2").arg(type, words.join(QLatin1Char(' ')));
    } else if (method == QLatin1String("Log.entryAdded")) {
        const QJsonObject entry = params.value("entry").toObject();
        if (entry.value("level").toString() == QLatin1String("error"))
            m_pageErrors << tab + QStringLiteral("%1 (%2)").arg(entry.value("text").toString(), entry.value("url").toString());
    }
}

bool HeadlessChromium::fail(const QString &error)
{
    // Only the latest error is kept; each later failure overwrites it.
    m_lastError = error;
    return false;
}
