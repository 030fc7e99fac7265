#include "JsonWatch.h"
#include "ListenPort.h"
#include "WatchView.h"

#include <QNetworkDatagram>
#include <QTime>

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// A terminal page is redrawn at most this often, and at least once a second for the ages it shows.
constexpr int s_redrawIntervalMs = 100;
constexpr qint64 s_idleRedrawMs = 1000;
// Frames come about 15 times a second; a pipe gets one summary line a second.
constexpr qint64 s_summaryIntervalMs = 1000;

// Alternate screen with a hidden cursor, and back.
const QByteArray s_enterScreen = QByteArrayLiteral("\x1b[?1049h\x1b[?25l\x1b[2J");
const QByteArray s_leaveScreen = QByteArrayLiteral("\x1b[?25h\x1b[?1049l");

} // namespace

JsonWatch::JsonWatch(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_socket(this)
    , m_redrawTimer(this)
    , m_summaryTimer(this)
{
    m_clock.start();
    connect(&m_socket, &QUdpSocket::readyRead, this, &JsonWatch::onReadyRead);
    m_redrawTimer.setInterval(s_redrawIntervalMs);
    connect(&m_redrawTimer, &QTimer::timeout, this, [this] {
        if (m_dirty || m_clock.elapsed() - m_lastDrawMs >= s_idleRedrawMs)
            doRedraw();
    });
    m_summaryTimer.setSingleShot(true);
    connect(&m_summaryTimer, &QTimer::timeout, this, &JsonWatch::doWriteSummary);
}

JsonWatch::~JsonWatch()
{
    stop();
}

bool JsonWatch::start(QString *error)
{
    if (!ListenPort::bind(&m_socket, m_options.port, error))
        return false;
    if (m_options.terminal) {
        doWrite(s_enterScreen);
        m_screenShown = true;
        doRedraw();
        m_redrawTimer.start();
    } else {
        doWriteLine(QStringLiteral("Listening on UDP port %1 for the adapter's documents.").arg(m_options.port));
    }
    return true;
}

void JsonWatch::stop()
{
    m_redrawTimer.stop();
    m_summaryTimer.stop();
    m_socket.close();
    if (m_screenShown) {
        m_screenShown = false;
        doWrite(s_leaveScreen);
    }
}

void JsonWatch::onReadyRead()
{
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        if (!datagram.isValid())
            continue;
        const qint64 now = m_clock.elapsed();
        const WatchModel::Kind kind = m_model.feed(datagram.data(), now);
        if (m_options.terminal) {
            m_dirty = true;
            continue;
        }
        if (kind != WatchModel::Objects) {
            doWriteLine(WatchView::plainLine(m_model, kind, now));
            continue;
        }
        // A frame held back is summed up when the second is over, so the last one is never lost.
        const qint64 sinceSummary = now - m_lastSummaryMs;
        if (m_lastSummaryMs < 0 || sinceSummary >= s_summaryIntervalMs)
            doWriteSummary();
        else if (!m_summaryTimer.isActive())
            m_summaryTimer.start(int(s_summaryIntervalMs - sinceSummary));
    }
}

void JsonWatch::doRedraw()
{
    int width = 80;
    int height = 24;
    winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        width = size.ws_col;
        height = size.ws_row;
    }
    // After a resize the old page may stand outside the new one's lines.
    if (width != m_width || height != m_height) {
        m_width = width;
        m_height = height;
        doWrite(QByteArrayLiteral("\x1b[2J"));
    }
    const qint64 now = m_clock.elapsed();
    doWrite(WatchView::render(WatchView::page(m_model, m_options.port, now, height), width, m_options.colour));
    m_lastDrawMs = now;
    m_dirty = false;
}

void JsonWatch::doWriteSummary()
{
    m_summaryTimer.stop();
    m_lastSummaryMs = m_clock.elapsed();
    doWriteLine(WatchView::plainLine(m_model, WatchModel::Objects, m_lastSummaryMs));
}

void JsonWatch::doWrite(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

void JsonWatch::doWriteLine(const QString &line)
{
    doWrite(QStringLiteral("%1 %2\n").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")), line).toUtf8());
}
