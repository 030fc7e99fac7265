/*
 * Collects every Qt log message into one shared list while a LogCapture lives, with colour
 * sequences stripped, and puts back the earlier handler when it is destroyed.
 */
#include "LogCapture.h"

#include <QRegularExpression>

namespace {

QStringList s_lines;
QtMessageHandler s_previous = nullptr;

void handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    // Matches terminal colour escapes such as ESC[1;31m, so tests search plain text.
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*m"));
    s_lines << QString(message).remove(colour);
}

} // namespace

LogCapture::LogCapture()
{
    s_lines.clear();
    s_previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(s_previous);
}

QStringList LogCapture::lines() const
{
    return s_lines;
}

int LogCapture::count(const QString &text) const
{
    int found = 0;
    for (const QString &line : s_lines)
        found += line.contains(text) ? 1 : 0;
    return found;
}
