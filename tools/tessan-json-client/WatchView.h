#pragma once

#include "WatchModel.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The text of the watch: the page redrawn in place on a terminal, and the lines
// written one after another when the output is a pipe or a file.
class WatchView
{
public:
    // A run of text in one colour (an ANSI code, empty for the default).
    struct Segment
    {
        QString text;
        QString colour;
    };
    using Line = QVector<Segment>;

    // The terminal page: what the adapter said last, and the object table cut to `height` lines.
    static QVector<Line> page(const WatchModel &model, quint16 port, qint64 nowMs, int height);
    // Escape sequences that draw `lines` from the top left corner, each cut to `width`
    // columns so that nothing wraps, clearing what an earlier page left.
    static QByteArray render(const QVector<Line> &lines, int width, bool colour);

    // The line for the document just fed (of kind `kind`), without a time stamp.
    static QString plainLine(const WatchModel &model, WatchModel::Kind kind, qint64 nowMs);

    // "working", "offline" ... for a radar state code.
    static QString stateWords(int code);
};
