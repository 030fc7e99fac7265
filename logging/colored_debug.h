#pragma once

#include <QtGlobal>

class QString;
class QMessageLogContext;

// Console message handlers shared by all programs. The program entry sets the
// two switches once, then installs one of the handlers with qInstallMessageHandler.
namespace colored_debug {

extern bool printDateHeaders;   // print "===== dd.MM.yyyy =====" when the date changes
extern bool printDebugMessages; // print messages of the debug level

// One line per message with ANSI colours.
void coloredMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
// The same lines without colours; colour codes inside the message are removed.
void defaultMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

} // namespace colored_debug
