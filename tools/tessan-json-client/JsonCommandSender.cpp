/*
 * Runs one `send`. start resolves the adapter's host, binds the listen port, writes the command
 * document as one datagram and arms a single-shot time-out. onReadyRead then classifies each
 * datagram that arrives until the command's own result or an error document appears. Every ending,
 * including a failure inside start, goes through doFinish: it acts only once, stops the timer,
 * closes the socket, writes the message to standard error and emits finished on a later pass of
 * the event loop. m_otherDatagrams counts unrelated traffic so that the time-out message can tell
 * a silent port from a slow answer.
 */
#include "JsonCommandSender.h"
#include "CommandReply.h"
#include "ListenPort.h"

#include <QHostInfo>
#include <QNetworkDatagram>

#include <cstdio>

namespace {

void writeTo(FILE *stream, const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    // Flushing after each line makes the output appear at once even when standard output is a
    // pipe.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString secondsText(int ms)
{
    // For example 10000 ms gives "10 s" and 2500 ms gives "2.5 s".
    return QStringLiteral("%1 s").arg(ms / 1000.0);
}

} // namespace

JsonCommandSender::JsonCommandSender(const Options &options, const CommandDocument &command, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_command(command)
    , m_socket(this)
    , m_timeout(this)
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &JsonCommandSender::onTimeout);
    connect(&m_socket, &QUdpSocket::readyRead, this, &JsonCommandSender::onReadyRead);
}

void JsonCommandSender::start()
{
    // A literal address is used as it is; only text that is not an address goes through the
    // blocking name lookup.
    QHostAddress adapter(m_options.adapterHost);
    if (adapter.isNull()) {
        const QHostInfo info = QHostInfo::fromName(m_options.adapterHost);
        for (const QHostAddress &address : info.addresses()) {
            // IPv4 first: the adapter's own configuration names IPv4 listeners.
            if (adapter.isNull() || (address.protocol() == QAbstractSocket::IPv4Protocol
                                     && adapter.protocol() != QAbstractSocket::IPv4Protocol))
                adapter = address;
        }
        if (adapter.isNull()) {
            doFinish(NoResult, QStringLiteral("Cannot find the adapter's host \"%1\": %2.").arg(m_options.adapterHost, info.errorString()));
            return;
        }
    }

    QString error;
    // Binding before the write means the socket already receives on the listen port when the
    // answer arrives.
    if (!ListenPort::bind(&m_socket, m_options.listenPort, &error)) {
        doFinish(NoResult, error);
        return;
    }
    const QByteArray document = m_command.toBytes();
    // A failed write (-1) and a short one both count as a failure to send.
    if (m_socket.writeDatagram(document, adapter, m_options.adapterPort) != document.size()) {
        doFinish(NoResult, QStringLiteral("Cannot send the command to %1 port %2: %3.")
                               .arg(adapter.toString())
                               .arg(m_options.adapterPort)
                               .arg(m_socket.errorString()));
        return;
    }
    // The wait is armed only after a successful send.
    m_timeout.start(m_options.timeoutMs);
}

void JsonCommandSender::onReadyRead()
{
    // After the answer the loop stops and leaves any datagrams still queued unread.
    while (!m_finished && m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        if (!datagram.isValid())
            continue;
        const CommandReply reply = CommandReply::classify(datagram.data(), m_command.name());
        if (reply.kind() == CommandReply::Unrelated) {
            ++m_otherDatagrams;
            continue;
        }
        // Every related document, including an error document, is echoed raw to standard output
        // before the exit code is chosen.
        writeTo(stdout, QString::fromUtf8(datagram.data()));
        switch (reply.kind()) {
        case CommandReply::Succeeded: doFinish(ResultTrue, QString()); break;
        case CommandReply::Failed:
            doFinish(ResultFalse, QStringLiteral("%1 failed: the radar did not confirm it.").arg(m_command.name()));
            break;
        case CommandReply::Rejected:
            doFinish(NoResult, QStringLiteral("The adapter refused the command: %1").arg(reply.errorText()));
            break;
        // Only Unreadable reaches this branch, because Unrelated datagrams are skipped above.
        default:
            doFinish(NoResult, QStringLiteral("The result of %1 has no true or false result.").arg(m_command.name()));
            break;
        }
    }
}

void JsonCommandSender::onTimeout()
{
    const QString where = QStringLiteral("%1 port %2").arg(m_options.adapterHost).arg(m_options.adapterPort);
    // Zero means the port received nothing at all during the wait, not even broadcasts.
    if (m_otherDatagrams == 0)
        doFinish(NoResult, QStringLiteral("No answer within %1, and nothing else arrived on UDP port %2 either. Is the adapter "
                                          "running at %3, and is port %2 one of its listeners?")
                               .arg(secondsText(m_options.timeoutMs))
                               .arg(m_options.listenPort)
                               .arg(where));
    else
        doFinish(NoResult, QStringLiteral("No result for %1 within %2 (%3 other documents arrived on UDP port %4, so the "
                                          "adapter sends there); the radar may not have answered yet.")
                               .arg(m_command.name(), secondsText(m_options.timeoutMs))
                               .arg(m_otherDatagrams)
                               .arg(m_options.listenPort));
}

void JsonCommandSender::doFinish(int exitCode, const QString &message)
{
    // Makes a time-out that follows a reply, or any second call, a no-op, so finished is emitted
    // once.
    if (m_finished)
        return;
    m_finished = true;
    m_timeout.stop();
    m_socket.close();
    if (!message.isEmpty())
        writeTo(stderr, QStringLiteral("tessan-json-client: ") + message);
    // Queued, so that a failure inside start() still reaches a caller connected after it.
    QTimer::singleShot(0, this, [this, exitCode] { emit finished(exitCode); });
}
