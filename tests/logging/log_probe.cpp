// Installs one of the console handlers and logs the messages given on the
// command line, so the tests can read the real stdout and stderr.
// Usage: log_probe color|mono debug|nodebug banners|nobanners LEVEL:TEXT...
// LEVEL is one of d, i, w, c (the plain Qt calls), or n, e, h for logNotice,
// logError and logInfo of the highlighted text.
#include "colored_debug.h"
#include "log.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3)
        return 2;
    colored_debug::printDebugMessages = args.at(1) == QLatin1String("debug");
    colored_debug::printDateHeaders = args.at(2) == QLatin1String("banners");
    qInstallMessageHandler(args.at(0) == QLatin1String("mono") ? colored_debug::defaultMessageHandler
                                                               : colored_debug::coloredMessageHandler);
    for (const QString &item : args.mid(3)) {
        const QString text = item.mid(2);
        switch (item.at(0).toLatin1()) {
        case 'd': qDebug("%s", qUtf8Printable(text)); break;
        case 'i': qInfo("%s", qUtf8Printable(text)); break;
        case 'w': qWarning("%s", qUtf8Printable(text)); break;
        case 'c': qCritical("%s", qUtf8Printable(text)); break;
        case 'n': logNotice(text); break;
        case 'e': logError(text); break;
        case 'h': logInfo(QStringLiteral("a %1 z").arg(highlight(text))); break;
        default: return 2;
        }
    }
    return 0;
}
