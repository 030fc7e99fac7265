/*
 * Implements TvpConsole. Once the socket connects, it sends the JSON commands in order, each one
 * only after a text reply whose "command" field matches it. After the last command it writes the
 * optional bytes, then logs each binary message and counts it towards the frame limit. An
 * m_awaitedCommand of -1000 means no reply is expected. doFinish is the single exit path and emits
 * done at most once.
 */
#include "TvpConsole.h"
#include "DateTimeStamp.h"
#include "JsonText.h"
#include "log.h"

#include <QJsonDocument>

namespace {

// The 'UTC' suffix is literal text in the format, not a conversion; an undecodable stamp prints as
// "invalid stamp" and does not abort the line.
QString readableStamp(const QByteArray &frame)
{
    const QDateTime moment = DateTimeStamp::decode(frame);
    if (!moment.isValid())
        return QStringLiteral("invalid stamp");
    return moment.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz 'UTC'"));
}

} // namespace

TvpConsole::TvpConsole(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    connect(&m_socket, &QWebSocket::connected, this, &TvpConsole::onConnected);
    connect(&m_socket, &QWebSocket::disconnected, this, &TvpConsole::onDisconnected);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &TvpConsole::onTextReceived);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &TvpConsole::onBinaryReceived);
    m_deadline.setSingleShot(true);
    // Exit code 1 if commands are still unsent, a reply is still awaited, or too few frames came;
    // for example, frames=5 with 3 seen gives 1. With frames=0 only the commands decide.
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_nextCommand < m_options.commands.size() || m_awaitedCommand != -1000 || m_framesSeen < m_options.frames) {
            logWarning(QStringLiteral("Time limit reached."));
            doFinish(1);
        } else {
            doFinish(0);
        }
    });
}

void TvpConsole::start()
{
    logInfo(QStringLiteral("Connecting to %1...").arg(m_options.url.toString()));
    // The timer starts before open(), so the time spent connecting counts against the limit.
    if (m_options.timeoutMs > 0)
        m_deadline.start(m_options.timeoutMs);
    m_socket.open(m_options.url);
}

void TvpConsole::onConnected()
{
    logInfo(QStringLiteral("Done."));
    doSendNextCommand();
}

void TvpConsole::onDisconnected()
{
    // doFinish closes the socket itself, which emits disconnected; this check keeps that close
    // from being logged as an error.
    if (m_finished)
        return;
    logError(QStringLiteral("Connection closed: %1.").arg(m_socket.errorString()));
    doFinish(1);
}

void TvpConsole::doSendNextCommand()
{
    if (m_nextCommand < m_options.commands.size()) {
        const QJsonObject command = m_options.commands.at(m_nextCommand++);
        // A command without a numeric "command" field awaits -1, which a reply lacking that field
        // also yields.
        m_awaitedCommand = command.value(QStringLiteral("command")).toInt(-1);
        const QString text = QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
        logInfo(QStringLiteral(">> %1").arg(text));
        m_socket.sendTextMessage(text);
        return;
    }
    // The sentinel is set before the data goes out, so later text replies are ignored and the
    // deadline treats the commands as done.
    m_awaitedCommand = -1000;
    if (!m_options.sendData.isEmpty()) {
        logInfo(QStringLiteral(">> %1 bytes: %2").arg(m_options.sendData.size()).arg(QString::fromLatin1(m_options.sendData.toHex(' '))));
        m_socket.sendBinaryMessage(m_options.sendData);
    }
    // Without a frame count, time limit or data there is nothing left to wait for, so the run ends
    // with 0.
    if (m_options.frames <= 0 && m_options.timeoutMs <= 0 && m_options.sendData.isEmpty())
        doFinish(0);
}

void TvpConsole::onTextReceived(const QString &text)
{
    logInfo(QStringLiteral("<< %1").arg(text));
    const QJsonObject reply = JsonText::parse(text.toUtf8()).object();
    const int command = reply.value(QStringLiteral("command")).toInt(-1);
    if (m_awaitedCommand == -1000 || command != m_awaitedCommand)
        return;
    // An open request that waits for the port is answered later to everybody.
    if (command == 2 && reply.value(QStringLiteral("result")).toInt() == 0
        && reply.value(QStringLiteral("comment")).toString().isEmpty())
        return;
    doSendNextCommand();
}

void TvpConsole::onBinaryReceived(const QByteArray &data)
{
    // The stamp's s_size bytes are cut from the hex dump and shown decoded instead.
    if (DateTimeStamp::startsWithStamp(data)) {
        const QByteArray content = data.mid(DateTimeStamp::s_size);
        logInfo(QStringLiteral("<< [%1] %2 bytes: %3")
                  .arg(readableStamp(data))
                  .arg(content.size())
                  .arg(QString::fromLatin1(content.toHex(' '))));
    } else {
        logInfo(QStringLiteral("<< %1 bytes: %2").arg(data.size()).arg(QString::fromLatin1(data.toHex(' '))));
    }
    // Stamped and unstamped messages both count; with frames=2 the second one finishes with 0.
    if (m_options.frames > 0 && ++m_framesSeen >= m_options.frames)
        doFinish(0);
}

void TvpConsole::doFinish(int exitCode)
{
    if (m_finished)
        return;
    // The flag is set before close() so the disconnected signal that close() emits is ignored, and
    // the deadline is stopped so it cannot fire afterwards.
    m_finished = true;
    m_deadline.stop();
    m_socket.close();
    emit done(exitCode);
}
