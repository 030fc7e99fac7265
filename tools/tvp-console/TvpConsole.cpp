#include "TvpConsole.h"

#include <QDate>
#include <QJsonDocument>
#include <QTime>

namespace {

void print(const QString &line)
{
    qInfo("%s", qUtf8Printable(line));
}

QString readableStamp(const QByteArray &frame)
{
    const auto byte = [&frame](int i) { return int(quint8(frame.at(i))); };
    const QDate date(byte(5) | (byte(6) << 8), byte(4), byte(3));
    const QTime time(byte(7), byte(8), byte(9), byte(10) | (byte(11) << 8));
    if (!date.isValid() || !time.isValid())
        return QStringLiteral("invalid stamp");
    return QStringLiteral("%1 %2 UTC")
        .arg(date.toString(QStringLiteral("yyyy-MM-dd")), time.toString(QStringLiteral("hh:mm:ss.zzz")));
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
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_nextCommand < m_options.commands.size() || m_awaitedCommand != -1000 || m_framesSeen < m_options.frames) {
            qWarning("%s", qUtf8Printable(QStringLiteral("Time limit reached.")));
            doFinish(1);
        } else {
            doFinish(0);
        }
    });
}

void TvpConsole::start()
{
    print(QStringLiteral("Connecting to %1...").arg(m_options.url.toString()));
    if (m_options.timeoutMs > 0)
        m_deadline.start(m_options.timeoutMs);
    m_socket.open(m_options.url);
}

void TvpConsole::onConnected()
{
    print(QStringLiteral("Done."));
    doSendNextCommand();
}

void TvpConsole::onDisconnected()
{
    if (m_finished)
        return;
    qWarning("%s", qUtf8Printable(QStringLiteral("#EConnection closed: %1.").arg(m_socket.errorString())));
    doFinish(1);
}

void TvpConsole::doSendNextCommand()
{
    if (m_nextCommand < m_options.commands.size()) {
        const QJsonObject command = m_options.commands.at(m_nextCommand++);
        m_awaitedCommand = command.value(QStringLiteral("command")).toInt(-1);
        const QString text = QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
        print(QStringLiteral(">> %1").arg(text));
        m_socket.sendTextMessage(text);
        return;
    }
    m_awaitedCommand = -1000;
    if (!m_options.sendData.isEmpty()) {
        print(QStringLiteral(">> %1 bytes: %2").arg(m_options.sendData.size()).arg(QString::fromLatin1(m_options.sendData.toHex(' '))));
        m_socket.sendBinaryMessage(m_options.sendData);
    }
    if (m_options.frames <= 0 && m_options.timeoutMs <= 0 && m_options.sendData.isEmpty())
        doFinish(0);
}

void TvpConsole::onTextReceived(const QString &text)
{
    print(QStringLiteral("<< %1").arg(text));
    const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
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
    if (data.size() >= 12 && data.startsWith("#DT")) {
        const QByteArray content = data.mid(12);
        print(QStringLiteral("<< [%1] %2 bytes: %3")
                  .arg(readableStamp(data))
                  .arg(content.size())
                  .arg(QString::fromLatin1(content.toHex(' '))));
    } else {
        print(QStringLiteral("<< %1 bytes: %2").arg(data.size()).arg(QString::fromLatin1(data.toHex(' '))));
    }
    if (m_options.frames > 0 && ++m_framesSeen >= m_options.frames)
        doFinish(0);
}

void TvpConsole::doFinish(int exitCode)
{
    if (m_finished)
        return;
    m_finished = true;
    m_deadline.stop();
    m_socket.close();
    emit done(exitCode);
}
