/*
 * Installs Qt message handlers that write each line as a time stamp, a level word and the text.
 * Debug and info lines go to stdout and the rest to stderr, either in ANSI colour or plain. Before
 * the first line of each new calendar day on a stream, a date banner is printed. messageHandler
 * chooses the plain handler on request or when NO_COLOR is non-empty, and each handler keeps its
 * own banner state. Warnings prefixed "#E" or "#N" are shown as Error or Notice.
 */
#include "colored_debug.h"

#include <QByteArray>
#include <QDateTime>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <cstdio>

namespace colored_debug {

// Read by every handler call, outside the banner mutex.
bool printDateHeaders = true;
bool printDebugMessages = false;

void setPrintDebugMessages(bool enabled)
{
    printDebugMessages = enabled;
    // Disabling installs a rule that drops default-category debug messages before they reach the
    // handler. Enabling passes an empty rule set, replacing any earlier rules.
    QLoggingCategory::setFilterRules(enabled ? QString() : QStringLiteral("default.debug=false"));
}

namespace {

// Error and Notice have no Qt message type of their own; they come only from a warning's prefix.
enum class LineKind { Debug, Info, Notice, Error, Warning, Critical, Fatal };

struct LineFormats
{
    const char *debug;
    const char *info;
    const char *notice;
    const char *error;
    const char *warning;
    const char *critical;
    const char *fatal;

    const char *of(LineKind kind) const
    {
        switch (kind) {
        case LineKind::Debug: return debug;
        case LineKind::Info: return info;
        case LineKind::Notice: return notice;
        case LineKind::Error: return error;
        case LineKind::Warning: return warning;
        case LineKind::Critical: return critical;
        case LineKind::Fatal: return fatal;
        }
        // Reached only for a value outside the enumerators.
        return info;
    }
};

// Each format takes the stamp and then the text. Coloured lines end with a reset so the colour
// does not carry into the next line.
const LineFormats s_coloredFormats = {
    "%s \x1b[1;34mDebug\x1b[22m    %s\x1b[0m\n",
    "%s Info     %s\n",
    "%s \x1b[1;36mNotice\x1b[22m   %s\x1b[0m\n",
    "%s \x1b[1;31mError\x1b[22m    %s\x1b[0m\n",
    "%s \x1b[1;33mWarning\x1b[22m  %s\x1b[0m\n",
    "%s \x1b[1;37;41mCRITICAL\x1b[0m\x1b[31m %s\x1b[0m\n",
    "%s \x1b[1;37;41mFATAL\x1b[0m\x1b[31m    %s\x1b[0m\n",
};

const LineFormats s_monochromeFormats = {
    "%s Debug    %s\n",
    "%s Info     %s\n",
    "%s Notice   %s\n",
    "%s Error    %s\n",
    "%s Warning  %s\n",
    "%s CRITICAL %s\n",
    "%s FATAL    %s\n",
};

// Moments of the last date banner per stream. Each handler owns one instance.
// Messages come from several threads (the serial port worker logs from its own),
// so the banner check is serialised; the lines themselves are single writes.
struct BannerState
{
    QMutex mutex;
    QDateTime lastPrintedStdOut;
    QDateTime lastPrintedStdErr;
};

// Prints a banner once per date per stream. An invalid last moment, as on the first call, always
// prints. From 23:59 on one day to 00:00 on the next, the dates differ and the banner prints.
void printBannerIfNewDate(BannerState &state, FILE *stream, const QDateTime &now)
{
    if (!printDateHeaders)
        return;
    QMutexLocker locker(&state.mutex);
    // Any stream other than stdout shares the stderr moment.
    QDateTime &last = (stream == stdout) ? state.lastPrintedStdOut : state.lastPrintedStdErr;
    if (last.isValid() && last.date() == now.date())
        return;
    const QByteArray date = now.toString(QStringLiteral("dd.MM.yyyy")).toUtf8();
    std::fprintf(stream, "===== %s =====\n", date.constData());
    std::fflush(stream);
    // Recorded under the lock, so two threads cannot both print a banner for the same date.
    last = now;
}

// Removes every ESC "[" ... "m" sequence; an ESC "[" without a closing "m" stays.
QString stripColorCodes(QString message)
{
    static const QString codeStart = QStringLiteral("\x1b[");
    static const QString codeStop = QStringLiteral("m");
    for (;;) {
        const int start = message.indexOf(codeStart);
        if (start < 0)
            break;
        // The "m" is searched for after the "[", so "a\x1b[1;31mb" becomes "ab".
        const int stop = message.indexOf(codeStop, start + codeStart.size());
        // An unclosed sequence ends the loop. Every earlier closed sequence has already been
        // removed.
        if (stop < 0)
            break;
        message.remove(start, stop - start + 1);
    }
    return message;
}

void handleMessage(BannerState &state, const LineFormats &formats, bool monochrome, QtMsgType type,
                   const QString &message)
{
    FILE *stream = (type == QtDebugMsg || type == QtInfoMsg) ? stdout : stderr;
    const QDateTime now = QDateTime::currentDateTime();

    printBannerIfNewDate(state, stream, now);

    const QByteArray stamp = now.toString(QStringLiteral("hh:mm:ss.zzz")).toUtf8();
    // Plain output removes colour codes that callers embedded in their own text.
    QByteArray text = (monochrome ? stripColorCodes(message) : message).toUtf8();

    LineKind kind = LineKind::Info;
    switch (type) {
    case QtDebugMsg:
        if (!printDebugMessages)
            return;
        kind = LineKind::Debug;
        break;
    case QtInfoMsg:
        kind = LineKind::Info;
        break;
    case QtWarningMsg:
        kind = LineKind::Warning;
        // At least three bytes are needed, so a bare "#E" stays a Warning with its text intact.
        // Any other second character still drops two bytes: "#Xabc" prints as Warning "abc".
        if (text.size() >= 3 && text.at(0) == '#') {
            const char selector = text.at(1);
            if (selector == 'E' || selector == 'e')
                kind = LineKind::Error;
            else if (selector == 'N' || selector == 'n')
                kind = LineKind::Notice;
            text.remove(0, 2);
        }
        break;
    case QtCriticalMsg:
        kind = LineKind::Critical;
        break;
    case QtFatalMsg:
        kind = LineKind::Fatal;
        break;
    }

    std::fprintf(stream, formats.of(kind), stamp.constData(), text.constData());
    // Flushing after each line keeps lines on stdout and stderr in the order they were written.
    std::fflush(stream);
}

} // namespace

void coloredMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // A separate static per handler, so the coloured and plain handlers track their banners
    // independently.
    static BannerState state;
    handleMessage(state, s_coloredFormats, false, type, message);
}

void defaultMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    static BannerState state;
    handleMessage(state, s_monochromeFormats, true, type, message);
}

QtMessageHandler messageHandler(bool monochrome)
{
    // An unset or empty NO_COLOR keeps colour; any non-empty value selects plain output.
    if (monochrome || !qEnvironmentVariableIsEmpty("NO_COLOR"))
        return defaultMessageHandler;
    return coloredMessageHandler;
}

} // namespace colored_debug
