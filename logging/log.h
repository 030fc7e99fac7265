#pragma once

#include "colored_debug.h"

#include <QString>

// One call per log line. A line is built with numbered placeholders, and its
// variable parts are passed through highlight(), e.g.
//     logInfo(QStringLiteral("Opening port %1...").arg(highlight(name)));

// `value` between a colour code and the reset code (magenta unless given).
QString highlight(const QString &value, const QString &colour = colored_debug::magenta);
QString highlight(qint64 value, const QString &colour = colored_debug::magenta);

// False when debug messages are dropped anyway: traces check it before they
// build their text, so that they cost nothing without "print-debug".
bool isDebugLogEnabled();

void logDebug(const QString &text);
void logInfo(const QString &text);
void logWarning(const QString &text);
// Warnings that the console prints as a Notice or an Error line.
void logNotice(const QString &text);
void logError(const QString &text);
void logCritical(const QString &text);
