/*
 * Sends each log line through Qt's message functions. Notices and errors travel as warnings that
 * carry a marking prefix, and highlight() wraps a value between a colour code and the reset code.
 */
#include "log.h"

#include <QLoggingCategory>

QString highlight(const QString &value, const QString &colour)
{
    return colour + value + colored_debug::reset;
}

QString highlight(qint64 value, const QString &colour)
{
    return highlight(QString::number(value), colour);
}

bool isDebugLogEnabled()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}

void logDebug(const QString &text)
{
    // Passing the text as the "%s" argument keeps percent signs inside it from being read as
    // format directives.
    qDebug("%s", qUtf8Printable(text));
}

void logInfo(const QString &text)
{
    qInfo("%s", qUtf8Printable(text));
}

void logWarning(const QString &text)
{
    qWarning("%s", qUtf8Printable(text));
}

void logNotice(const QString &text)
{
    logWarning(colored_debug::noticePrefix + text);
}

void logError(const QString &text)
{
    logWarning(colored_debug::errorPrefix + text);
}

void logCritical(const QString &text)
{
    qCritical("%s", qUtf8Printable(text));
}
