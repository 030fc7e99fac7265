/*
 * Classifies each datagram from the adapter and folds it into the model. feed parses the bytes,
 * checks for an "error" member and then dispatches on "name". It updates the radar state, the
 * object rows of the newest frame, or the note that holds every other document. Failures and other
 * documents go through doNote, which also counts the unreadable ones. Each OBJECTS frame leaves a
 * mark with its own time stamp and its arrival time in a short sliding window, and framesPerSecond
 * derives the rate from that window when asked.
 */
#include "WatchModel.h"
#include "JsonText.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// Frames older than this, counted from the newest, no longer count for the rate.
constexpr qint64 s_rateWindowMs = 2000;
// Upper bound on the frame marks kept, so a fast sender cannot grow the window without limit
// inside the two seconds.
constexpr int s_rateWindowFrames = 128;
// A rate is no longer shown once frames have stopped for this long.
constexpr qint64 s_staleMs = 3000;

// A member that is a JSON number, or NaN (the adapter writes a value that is not finite as null).
double number(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    // Anything that is not a number, including null and a missing key, becomes NaN, which the view
    // prints as "-".
    return value.isDouble() ? value.toDouble() : WatchModel::Row::none;
}

bool isWhole(const QJsonValue &value)
{
    return value.isDouble() && std::floor(value.toDouble()) == value.toDouble();
}

} // namespace

WatchModel::Kind WatchModel::feed(const QByteArray &datagram, qint64 arrivalMs)
{
    // Every datagram counts here, even empty and unreadable ones, and each sets the arrival time
    // that the view's silence warning uses.
    ++m_documentCount;
    m_lastArrivalMs = arrivalMs;

    if (datagram.isEmpty())
        return doNote(Unreadable, QString(), QStringLiteral("empty datagram"), datagram, arrivalMs);
    QString parseError;
    const QJsonDocument document = JsonText::parse(datagram, &parseError);
    // JsonText::parse reports failure through the error text, so a non-empty text decides and the
    // document is not inspected.
    if (!parseError.isEmpty())
        return doNote(Unreadable, QString(), QStringLiteral("not JSON: %1").arg(parseError), datagram, arrivalMs);
    if (!document.isObject())
        return doNote(Unreadable, QString(), QStringLiteral("not a JSON object"), datagram, arrivalMs);

    const QJsonObject object = document.object();
    // An "error" member wins over any name, even when its value is not a string.
    if (object.contains(QStringLiteral("error"))) {
        const QJsonValue error = object.value(QStringLiteral("error"));
        return doNote(Error, QString(), error.isString() ? error.toString() : QStringLiteral("(no text)"), datagram, arrivalMs);
    }

    const QString name = object.value(QStringLiteral("name")).toString();
    if (name == QLatin1String("STATE")) {
        const QJsonValue code = object.value(QStringLiteral("state_code"));
        // Only a whole number is accepted; state_time and sensor_id then become empty strings when
        // they are missing.
        if (!isWhole(code))
            return doNote(Unreadable, name, QStringLiteral("STATE without a state_code"), datagram, arrivalMs);
        m_hasState = true;
        m_stateCode = code.toInt();
        m_stateTime = object.value(QStringLiteral("state_time")).toString();
        m_sensorId = object.value(QStringLiteral("sensor_id")).toString();
        return State;
    }

    if (name == QLatin1String("OBJECTS")) {
        const QJsonValue rows = object.value(QStringLiteral("rows_data"));
        if (!rows.isArray())
            return doNote(Unreadable, name, QStringLiteral("OBJECTS without rows_data"), datagram, arrivalMs);
        // Rows are replaced, not merged, so the table only ever holds the last frame; an element
        // that is not an object becomes a row with id -1 and every number NaN.
        m_objects.clear();
        const QJsonArray rowArray = rows.toArray();
        for (const QJsonValue &value : rowArray) {
            const QJsonObject rowObject = value.toObject();
            Row row;
            const QJsonValue id = rowObject.value(QStringLiteral("obj_id"));
            row.id = isWhole(id) ? id.toInt(-1) : -1;
            row.objectClass = rowObject.value(QStringLiteral("obj_class")).toString();
            row.length = number(rowObject, QStringLiteral("obj_length"));
            row.x = number(rowObject, QStringLiteral("point_x"));
            row.y = number(rowObject, QStringLiteral("point_y"));
            row.speedKmh = number(rowObject, QStringLiteral("obj_speed"));
            row.heading = number(rowObject, QStringLiteral("heading"));
            m_objects.append(row);
            // When rows disagree, the last row with a non-empty sensor id wins.
            const QString sensor = rowObject.value(QStringLiteral("sensor_id")).toString();
            if (!sensor.isEmpty())
                m_sensorId = sensor;
        }
        ++m_frameCount;
        // A missing or non-number cycle_id gives -1; a fractional one is truncated.
        m_cycleId = qint64(object.value(QStringLiteral("cycle_id")).toDouble(-1));
        m_frameTime = object.value(QStringLiteral("frame_time")).toString();

        // A missing or unparsable frame time is stored as invalidStamp, which makes
        // framesPerSecond fall back to arrival times for the whole window.
        const QDateTime stamp = QDateTime::fromString(m_frameTime, Qt::ISODateWithMs);
        m_frames.append({stamp.isValid() ? stamp.toMSecsSinceEpoch() : invalidStamp, arrivalMs});
        // Counts the oldest marks to drop while more than 128 remain or the oldest arrived over
        // 2000 ms before this one, always keeping the newest; for arrivals at 0, 1000 and 2500 ms,
        // the mark at 0 (2500 ms old) goes and the one at 1000 (1500 ms) stays.
        int expired = 0;
        while (expired < m_frames.size() - 1
               && (m_frames.size() - expired > s_rateWindowFrames
                   || arrivalMs - m_frames.at(expired).arrivalMs > s_rateWindowMs))
            ++expired;
        m_frames.remove(0, expired);
        return Objects;
    }

    // Any other named document is a command result when its first "data" element has a boolean
    // "result"; missing links in this chain yield undefined values, so no step needs a check.
    const QJsonValue result = object.value(QStringLiteral("data")).toArray().at(0).toObject().value(QStringLiteral("result"));
    if (!name.isEmpty() && result.isBool()) {
        const QString sensor =
            object.value(QStringLiteral("data")).toArray().at(0).toObject().value(QStringLiteral("sensor_id")).toString();
        if (!sensor.isEmpty())
            m_sensorId = sensor;
        // doNote resets the note's result to false, so the boolean must be set after it.
        doNote(Result, name, QString(), datagram, arrivalMs);
        m_note.result = result.toBool();
        return Result;
    }
    // Also reached when "name" is missing or empty, whatever "data" holds.
    return doNote(Unknown, name, QString(), datagram, arrivalMs);
}

double WatchModel::framesPerSecond(qint64 nowMs) const
{
    // Two marks are needed for one interval; the rate is 0 once the newest frame arrived more than
    // 3000 ms before nowMs.
    if (m_frames.size() < 2 || nowMs - m_frames.constLast().arrivalMs > s_staleMs)
        return 0.0;
    // Frame stamps are used only if every mark has one and each is strictly later than the one
    // before; a single repeated or invalid stamp switches the whole window to arrival times.
    bool stampsRunForward = true;
    for (int i = 0; i < m_frames.size(); ++i) {
        if (m_frames.at(i).stampMs == invalidStamp || (i > 0 && m_frames.at(i).stampMs <= m_frames.at(i - 1).stampMs))
            stampsRunForward = false;
    }
    const qint64 spanMs = stampsRunForward ? m_frames.constLast().stampMs - m_frames.constFirst().stampMs
                                           : m_frames.constLast().arrivalMs - m_frames.constFirst().arrivalMs;
    // Divides intervals, not frames, by the span: 11 marks with stamps 100 ms apart span 1000 ms
    // and give 10.0 frames per second.
    return spanMs > 0 ? (m_frames.size() - 1) * 1000.0 / double(spanMs) : 0.0;
}

WatchModel::Kind WatchModel::doNote(Kind kind, const QString &name, const QString &text, const QByteArray &datagram,
                                    qint64 arrivalMs)
{
    if (kind == Unreadable)
        ++m_unreadableCount;
    m_hasNote = true;
    // Replaces the whole note, so the result flag and any earlier text are reset; the datagram is
    // kept for the view's preview.
    m_note = Note{kind, arrivalMs, name, false, text, datagram};
    return kind;
}
