#pragma once

#include <QString>
#include <QtGlobal>

class QMessageLogContext;

// Console message handlers shared by all programs. The program entry sets the
// two switches once, then installs one of the handlers with qInstallMessageHandler.
namespace colored_debug {

// Colour codes placed around the variable parts of a message ("%1value%2");
// the monochrome handler removes them.
inline const QString magenta = QStringLiteral("\x1b[35m");
inline const QString green = QStringLiteral("\x1b[32m");
inline const QString yellow = QStringLiteral("\x1b[33m");
inline const QString reset = QStringLiteral("\x1b[0m");

// Prefixes that make a warning print as an Error or a Notice line.
inline const QString errorPrefix = QStringLiteral("#E");
inline const QString noticePrefix = QStringLiteral("#N");

extern bool printDateHeaders;   // print "===== dd.MM.yyyy =====" when the date changes
extern bool printDebugMessages; // print messages of the debug level

// Sets printDebugMessages and, when off, drops debug messages before they
// reach a handler, so that traces can skip building their text (see
// isDebugLogEnabled() in log.h). Program entries call this once.
void setPrintDebugMessages(bool enabled);

// One line per message with ANSI colours.
void coloredMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
// The same lines without colours; colour codes inside the message are removed.
void defaultMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The handler a program installs: the plain one when asked for with --monochrome
// or when NO_COLOR is set to a non-empty value (the no-color.org convention, so
// journals and log files hold plain lines), the coloured one otherwise.
QtMessageHandler messageHandler(bool monochrome);

} // namespace colored_debug
