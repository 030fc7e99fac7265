/*
 * Turns a WatchModel into text. page assembles coloured segments into the lines of a full-screen
 * terminal page and trims them to the window height. render turns those lines into escape
 * sequences cut to the window width. plainLine gives one line per document for pipes and files.
 * Text from the network passes through printable, and raw datagram bytes through preview, before
 * output, so control characters do not reach the terminal.
 */
#include "WatchView.h"

#include <QDateTime>

#include <cmath>

namespace {

// ANSI SGR codes for bold and foreground colours; render ends each coloured segment with s_reset.
const QString s_bold = QStringLiteral("\x1b[1m");
const QString s_red = QStringLiteral("\x1b[31m");
const QString s_green = QStringLiteral("\x1b[32m");
const QString s_yellow = QStringLiteral("\x1b[33m");
const QString s_reset = QStringLiteral("\x1b[0m");

// Silence after which the page says that nothing comes any more.
constexpr qint64 s_quietMs = 3000;
// Characters of an unreadable or unknown datagram that a line shows.
constexpr int s_previewLength = 60;

// 2 is green and 1 yellow; every other code, offline and unsupported included, is red.
QString stateColour(int code)
{
    switch (code) {
    case 2: return s_green;
    case 1: return s_yellow;
    default: return s_red;
    }
}

// Right-aligns in width columns; NaN or infinity prints a right-aligned "-" so missing numbers
// keep the columns in line, e.g. 3.14159 with width 9 and 2 decimals becomes "     3.14".
QString fixed(double value, int width, int decimals)
{
    return std::isfinite(value) ? QStringLiteral("%1").arg(value, width, 'f', decimals)
                                : QStringLiteral("%1").arg(QStringLiteral("-"), width);
}

// Empty text reads as unknown rather than as an empty pair of quotes.
QString quoted(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("unknown") : QStringLiteral("\"%1\"").arg(text);
}

// The start of a datagram with anything but printable ASCII replaced, for one line.
QString preview(const QByteArray &datagram)
{
    QString text;
    // Only the first 60 bytes are shown; bytes outside 0x20 to 0x7E, so also each byte of a
    // multi-byte UTF-8 character, become dots.
    for (const char byte : datagram.left(s_previewLength))
        text += (byte >= 0x20 && byte < 0x7F) ? QChar::fromLatin1(byte) : QChar(QLatin1Char('.'));
    // Marks that the datagram ran past the preview.
    if (datagram.size() > s_previewLength)
        text += QStringLiteral("...");
    return text;
}

// Result and Error show their own fields; Unknown adds its name only when it has one, and the
// default branch covers Unreadable and also State and Objects, which feed never stores as a note.
QString noteText(const WatchModel::Note &note)
{
    switch (note.kind) {
    case WatchModel::Result:
        return QStringLiteral("RESULT %1 %2").arg(note.name, note.result ? QStringLiteral("true") : QStringLiteral("false"));
    case WatchModel::Error: return QStringLiteral("ERROR \"%1\"").arg(note.text);
    case WatchModel::Unknown:
        return QStringLiteral("UNKNOWN document%1, %2 bytes: %3")
            .arg(note.name.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(note.name))
            .arg(note.datagram.size())
            .arg(preview(note.datagram));
    default:
        // For example, an empty datagram reads "UNREADABLE 0 bytes (empty datagram)" with nothing
        // after the parenthesis.
        return QStringLiteral("UNREADABLE %1 bytes (%2)%3")
            .arg(note.datagram.size())
            .arg(note.text, note.datagram.isEmpty() ? QString() : QStringLiteral(": ") + preview(note.datagram));
    }
}

// A true result is green and a false one yellow; errors, unknown and unreadable documents are red.
QString noteColour(const WatchModel::Note &note)
{
    if (note.kind == WatchModel::Result)
        return note.result ? s_green : s_yellow;
    return s_red;
}

// Text from the network with control characters replaced: an escape sequence or a line
// break inside a sensor id or an error text must not move the cursor or split a line.
QString printable(QString text)
{
    // Replaces C0 controls, DEL and the C1 range 0x80 to 0x9F with '?'.
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0))
            c = QLatin1Char('?');
    }
    return text;
}

QString seconds(qint64 ms)
{
    // Whole seconds, truncated: 3999 ms shows as "3 s".
    return QStringLiteral("%1 s").arg(ms / 1000);
}

} // namespace

// Anything outside -1 to 2 reads as unknown state.
QString WatchView::stateWords(int code)
{
    switch (code) {
    case -1: return QStringLiteral("unsupported messages");
    case 0: return QStringLiteral("offline");
    case 1: return QStringLiteral("busy");
    case 2: return QStringLiteral("working");
    default: return QStringLiteral("unknown state");
    }
}

QVector<WatchView::Line> WatchView::page(const WatchModel &model, quint16 port, qint64 nowMs, int height)
{
    QVector<Line> lines;
    QString header = QStringLiteral("tessan-json-client watch - UDP port %1 - %2 datagrams").arg(port).arg(model.documentCount());
    if (model.unreadableCount() > 0)
        header += QStringLiteral(" (%1 unreadable)").arg(model.unreadableCount());
    Line headerLine{{header, s_bold}};
    // The silence warning needs at least one datagram and more than 3000 ms without another.
    if (model.documentCount() > 0 && nowMs - model.lastArrivalMs() > s_quietMs)
        headerLine.append({QStringLiteral(" - nothing for %1").arg(seconds(nowMs - model.lastArrivalMs())), s_yellow});
    headerLine.append({QStringLiteral(" - Ctrl-C quits"), QString()});
    lines.append(headerLine);

    // Both branches print the sensor id, because OBJECTS and result documents can supply it before
    // any STATE arrives.
    if (model.hasState()) {
        lines.append({{QStringLiteral("Radar state:  "), QString()},
                      {QStringLiteral("%1 %2").arg(model.stateCode()).arg(stateWords(model.stateCode())),
                       stateColour(model.stateCode())},
                      {QStringLiteral("  since %1").arg(model.stateTime()), QString()}});
        lines.append({{QStringLiteral("Sensor id:    %1").arg(model.sensorId().isEmpty() ? QStringLiteral("(not known yet)")
                                                                                          : model.sensorId()),
                       QString()}});
    } else {
        lines.append({{QStringLiteral("Radar state:  waiting for a STATE document (the adapter sends one every 5 s)"),
                       QString()}});
        lines.append({{QStringLiteral("Sensor id:    %1").arg(model.sensorId().isEmpty() ? QStringLiteral("(not known yet)")
                                                                                          : model.sensorId()),
                       QString()}});
    }

    if (model.hasFrame()) {
        Line frameLine{{QStringLiteral("Frames:       %1/s  cycle %2  frame time %3")
                            .arg(model.framesPerSecond(nowMs), 0, 'f', 1)
                            .arg(model.cycleId())
                            .arg(model.frameTime()),
                        QString()}};
        // The rate already drops to 0 after 3000 ms without frames; this adds how long ago the
        // last frame arrived.
        if (nowMs - model.lastFrameMs() > s_quietMs)
            frameLine.append({QStringLiteral("  (last %1 ago)").arg(seconds(nowMs - model.lastFrameMs())), s_yellow});
        lines.append(frameLine);
    } else {
        lines.append({{QStringLiteral("Frames:       none yet"), QString()}});
    }

    if (model.hasNote()) {
        const WatchModel::Note &note = model.lastNote();
        lines.append({{QStringLiteral("Last message: "), QString()},
                      {noteText(note), noteColour(note)},
                      {QStringLiteral("  (%1 ago)").arg(seconds(nowMs - note.arrivalMs)), QString()}});
    } else {
        lines.append({{QStringLiteral("Last message: none besides state and objects"), QString()}});
    }
    // Empty line between the status block and the table.
    lines.append(Line{});

    const QVector<WatchModel::Row> &objects = model.objects();
    lines.append({{QStringLiteral("Objects: %1").arg(objects.size()), s_bold}});
    lines.append({{QStringLiteral("  ID  CLASS  LENGTH m       X m       Y m  SPEED km/h  HEADING deg"), s_bold}});
    // Room for the rows; one line says how many more there are when they do not fit.
    const int room = height - lines.size();
    const int shown = objects.size() <= room ? objects.size() : qMax(0, room - 1);
    for (int i = 0; i < shown; ++i) {
        const WatchModel::Row &row = objects.at(i);
        lines.append({{QStringLiteral("%1  %2 %3 %4 %5 %6 %7")
                           .arg(row.id < 0 ? QStringLiteral("-") : QString::number(row.id), 4)
                           .arg(row.objectClass.isEmpty() ? QStringLiteral("-") : row.objectClass, -5)
                           .arg(fixed(row.length, 9, 1))
                           .arg(fixed(row.x, 9, 2))
                           .arg(fixed(row.y, 9, 2))
                           .arg(fixed(row.speedKmh, 11, 1))
                           .arg(fixed(row.heading, 12, 1)),
                       QString()}});
    }
    // With room 0 or less neither rows nor the "more" line are added, and the fixed lines are
    // trimmed below.
    if (shown < objects.size() && room > 0)
        lines.append({{QStringLiteral("  ... %1 more (make the window taller)").arg(objects.size() - shown), s_yellow}});
    // Handles heights below the eight fixed lines by cutting from the bottom.
    while (lines.size() > height && !lines.isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray WatchView::render(const QVector<Line> &lines, int width, bool colour)
{
    // Cursor home: each page overwrites the previous one in place instead of clearing the screen
    // first.
    QString out = QStringLiteral("\x1b[H");
    for (int i = 0; i < lines.size(); ++i) {
        int left = width;
        for (const Segment &segment : lines.at(i)) {
            if (left <= 0)
                break;
            // left counts characters of the cleaned text; colour codes are added after the cut, so
            // they use none of the width.
            const QString text = printable(segment.text).left(left);
            left -= text.size();
            if (colour && !segment.colour.isEmpty())
                out += segment.colour + text + s_reset;
            else
                out += text;
        }
        // Clear the rest of the row; no line break after the last row, so the page never scrolls.
        out += QStringLiteral("\x1b[K");
        if (i + 1 < lines.size())
            out += QStringLiteral("\r\n");
    }
    // Clears from the cursor to the end of the screen, removing rows that a taller earlier page
    // left below.
    out += QStringLiteral("\x1b[J");
    return out.toUtf8();
}

// State and Objects read the model's current values; every other kind prints the last note, which
// feed has just set for that document.
QString WatchView::plainLine(const WatchModel &model, WatchModel::Kind kind, qint64 nowMs)
{
    switch (kind) {
    case WatchModel::State:
        return printable(QStringLiteral("STATE %1 %2, sensor %3, since %4")
            .arg(model.stateCode())
            .arg(stateWords(model.stateCode()), quoted(model.sensorId()), model.stateTime()));
    case WatchModel::Objects:
        return printable(QStringLiteral("OBJECTS cycle %1, %2 objects, %3 frames/s, frame time %4")
                             .arg(model.cycleId())
                             .arg(model.objects().size())
                             .arg(model.framesPerSecond(nowMs), 0, 'f', 1)
                             .arg(model.frameTime()));
    default: return printable(noteText(model.lastNote()));
    }
}
