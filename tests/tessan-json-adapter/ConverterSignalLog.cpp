/*
 * Subscribes to the JSON converter's signals and records each emission as a name with comma-joined
 * arguments in parentheses, in emission order. The raw payloads of sendDataToClient are kept in a
 * second list so that tests can parse them as JSON. Doubles are written in their shortest
 * round-trip form and integers in decimal.
 */
#include "ConverterSignalLog.h"

#include "ITessanJsonConverter.h"

#include <QLocale>

namespace {

// Shortest text that reads back as the same double, so no digits are hidden.
QString number(double value)
{
    // Unlike the default six-digit format, this keeps every digit that matters, so 1.2345678 stays
    // 1.2345678 and 2.5 stays 2.5.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// quint8 arguments choose this overload through integral promotion, so an imitator mode of 3 is
// logged as 3.
QString number(int value)
{
    return QString::number(value);
}

} // namespace

ConverterSignalLog::ConverterSignalLog(ITessanJsonConverter *converter)
    : QObject(converter)
{
    using C = ITessanJsonConverter;
    // The payload is stored unchanged for documents() and also decoded as UTF-8 text for the
    // entry, so both views come from the same emission.
    connect(converter, &C::sendDataToClient, this, [this](const QByteArray &data) {
        m_documents.append(data);
        add("sendDataToClient", {QString::fromUtf8(data)});
    });
    connect(converter, &C::getHardwareInfo, this, [this] { add("getHardwareInfo"); });
    connect(converter, &C::setImitatorMode, this, [this](quint8 mode) { add("setImitatorMode", {number(mode)}); });
    connect(converter, &C::setFakeTargetsMode, this,
            [this](bool enabled) { add("setFakeTargetsMode", {enabled ? "true" : "false"}); });
    connect(converter, &C::setPositionRequest, this, [this] { add("setPositionRequest"); });
    connect(converter, &C::setPosition, this,
            [this](double height, double xOffset, double yOffset, double azimuth, double altitude, double roll) {
                add("setPosition", {number(height), number(xOffset), number(yOffset), number(azimuth),
                                    number(altitude), number(roll)});
            });
    connect(converter, &C::setRadarSensitivity, this,
            [this](int value) { add("setRadarSensitivity", {number(value)}); });
    connect(converter, &C::setRadarFrequencyIndex, this,
            [this](int value) { add("setRadarFrequencyIndex", {number(value)}); });
    connect(converter, &C::setLimitationsRequest, this, [this] { add("setLimitationsRequest"); });
    connect(converter, &C::setPolygonUsage, this, [this](quint8 mask) { add("setPolygonUsage", {number(mask)}); });
    connect(converter, &C::setPolygonTreatParam, this, [this](quint8 id, quint8 param, quint8 value) {
        add("setPolygonTreatParam", {number(id), number(param), number(value)});
    });
    connect(converter, &C::setPolygonSpeedParam, this, [this](quint8 id, quint8 param, double value) {
        add("setPolygonSpeedParam", {number(id), number(param), number(value)});
    });
    connect(converter, &C::setPolygonPointParam, this, [this](quint8 id, quint8 param, double value) {
        add("setPolygonPointParam", {number(id), number(param), number(value)});
    });
    connect(converter, &C::reinitPolygons, this, [this] { add("reinitPolygons"); });
    connect(converter, &C::runFreeCommand, this, [this](quint8 id0, quint8 id1, quint8 id2, int value) {
        add("runFreeCommand", {number(id0), number(id1), number(id2), number(value)});
    });
    connect(converter, &C::saveToFlash, this, [this] { add("saveToFlash"); });
    connect(converter, &C::restartRadar, this, [this] { add("restartRadar"); });
}

// Both lists are emptied together, so documents() never returns payloads from before a clear that
// entries() no longer shows.
void ConverterSignalLog::clear()
{
    m_entries.clear();
    m_documents.clear();
}

void ConverterSignalLog::add(const QString &name, const QStringList &arguments)
{
    // Arguments are joined with bare commas, e.g. setPolygonTreatParam(0,1,3), and the bare name
    // is used when the list is empty.
    m_entries.append(arguments.isEmpty() ? name : QStringLiteral("%1(%2)").arg(name, arguments.join(',')));
}
