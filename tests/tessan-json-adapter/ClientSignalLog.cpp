/*
 * Subscribes to the radar client's signals and turns each emission into one text entry, appended
 * in emission order. An entry is the signal name followed by its comma-joined arguments in
 * parentheses, or the bare name when there are none. Date-time arguments are left out, so entries
 * do not depend on the clock. The log is a child of the client, and every connection uses the log
 * as context, so the connections end when either object is destroyed. CAN message signals are
 * logged only for clients that are also serial connection clients, and results() later drops the
 * per-frame marker entries.
 */
#include "ClientSignalLog.h"

#include "ITessanSerialConnectionClient.h"

namespace {

QString number(double value)
{
    return QString::number(value);
}

} // namespace

ClientSignalLog::ClientSignalLog(ITessanClient *client)
    : QObject(client)
{
    using C = ITessanClient;
    connect(client, &C::radarStateChanged, this, [this](int state) { add("radarStateChanged", {QString::number(state)}); });
    connect(client, &C::frameStarted, this, [this] { add("frameStarted"); });
    // The time stamp is dropped and only the fact of the emission is logged, so the entry is the
    // bare name.
    connect(client, &C::frameDateTimeUtc, this, [this](const QDateTime &) { add("frameDateTimeUtc"); });
    connect(client, &C::uptimeInfo, this, [this](int d, int h, int m, int s, int ms) {
        add("uptimeInfo", {QString::number(d), QString::number(h), QString::number(m), QString::number(s),
                           QString::number(ms)});
    });
    connect(client, &C::cycleNumber, this, [this](quint64 n) { add("cycleNumber", {QString::number(n)}); });
    // Logs the object id and the five measurements; the trailing QDateTime is ignored like every
    // other time argument here.
    connect(client, &C::objectData, this,
            [this](quint8 id, double xSpeed, double ySpeed, double xRange, double yRange, double length,
                   const QDateTime &) {
                add("objectData", {QString::number(id), number(xSpeed), number(ySpeed), number(xRange),
                                   number(yRange), number(length)});
            });
    connect(client, &C::frameStats, this, [this](quint64 total, quint64 valid) {
        add("frameStats", {QString::number(total), QString::number(valid)});
    });
    connect(client, &C::frameFinished, this, [this] { add("frameFinished"); });
    connect(client, &C::radarCommandStateChanged, this, [this](int command, int state, int error) {
        add("radarCommandStateChanged", {QString::number(command), QString::number(state), QString::number(error)});
    });
    connect(client, &C::hardwareInfo, this, [this](const QString &info) { add("hardwareInfo", {info}); });
    connect(client, &C::firmwareInfo, this, [this](const QString &info) { add("firmwareInfo", {info}); });
    connect(client, &C::selfDiagnosticsResult, this,
            [this](quint16 data) { add("selfDiagnosticsResult", {QString::number(data)}); });
    connect(client, &C::imitatorModeChanged, this,
            [this](quint8 mode) { add("imitatorModeChanged", {QString::number(mode)}); });
    connect(client, &C::fakeTargetsModeChanged, this,
            [this](bool enabled) { add("fakeTargetsModeChanged", {enabled ? "true" : "false"}); });
    connect(client, &C::radarPosition, this,
            [this](double height, double xOffset, double yOffset, double azimuth, double altitude, double roll) {
                add("radarPosition", {number(height), number(xOffset), number(yOffset), number(azimuth),
                                      number(altitude), number(roll)});
            });
    connect(client, &C::frequencyIndex, this, [this](int value) { add("frequencyIndex", {QString::number(value)}); });
    connect(client, &C::radarSensitivity, this,
            [this](int value) { add("radarSensitivity", {QString::number(value)}); });
    // The mask is logged in decimal, so a mask with bits 0 and 2 set appears as polygonUsage(5).
    connect(client, &C::polygonUsage, this, [this](quint8 mask) { add("polygonUsage", {QString::number(mask)}); });
    connect(client, &C::polygonTreatParam, this, [this](quint8 id, quint8 param, quint8 value) {
        add("polygonTreatParam", {QString::number(id), QString::number(param), QString::number(value)});
    });
    connect(client, &C::polygonSpeedParam, this, [this](quint8 id, quint8 param, double value) {
        add("polygonSpeedParam", {QString::number(id), QString::number(param), number(value)});
    });
    connect(client, &C::polygonPointParam, this, [this](quint8 id, quint8 param, double value) {
        add("polygonPointParam", {QString::number(id), QString::number(param), number(value)});
    });
    connect(client, &C::calibrationCommand, this,
            [this](int command) { add("calibrationCommand", {QString::number(command)}); });
    connect(client, &C::calibrationState, this,
            [this](int state) { add("calibrationState", {QString::number(state)}); });
    connect(client, &C::calibrationLastParam, this, [this](quint8 param, int value) {
        add("calibrationLastParam", {QString::number(param), QString::number(value)});
    });
    connect(client, &C::calibrationCurrParam, this, [this](quint8 param, int value) {
        add("calibrationCurrParam", {QString::number(param), QString::number(value)});
    });
    connect(client, &C::debugVariableValue, this, [this](quint8 id, int value) {
        add("debugVariableValue", {QString::number(id), QString::number(value)});
    });
    connect(client, &C::freeCommandValue, this, [this](quint8 id0, quint8 id1, quint8 id2, int value) {
        add("freeCommandValue", {QString::number(id0), QString::number(id1), QString::number(id2),
                                 QString::number(value)});
    });
    // qobject_cast yields null when the client does not implement the serial interface, and then
    // no canMessageInfo connection is made, so such clients never log CAN entries.
    if (auto *serial = qobject_cast<ITessanSerialConnectionClient *>(client)) {
        connect(serial, &ITessanSerialConnectionClient::canMessageInfo, this,
                [this](quint16 id, quint64 count, const QByteArray &serialized, const QDateTime &) {
                    // The id is printed in lowercase hex without a prefix, and the payload is
                    // lowercase hex from QByteArray::toHex. For example, id 419 with bytes 01 FF
                    // and a count of 2 gives canMessageInfo(1a3,2,01ff).
                    add("canMessageInfo", {QString::number(id, 16), QString::number(count),
                                           QString::fromLatin1(serialized.toHex())});
                });
    }
}

QStringList ClientSignalLog::results() const
{
    QStringList results;
    for (const QString &entry : m_entries) {
        // This is a prefix test on the whole entry, so frameStarted, frameDateTimeUtc and
        // frameFinished are dropped, while frameStats is kept explicitly. Any other entry whose
        // name begins with frame would be dropped as well.
        if (!entry.startsWith(QLatin1String("frame")) || entry.startsWith(QLatin1String("frameStats")))
            results.append(entry);
    }
    return results;
}

void ClientSignalLog::add(const QString &name, const QStringList &arguments)
{
    // The test is on the argument list, not the text, so a signal with one empty string argument,
    // such as hardwareInfo(""), is logged as hardwareInfo().
    m_entries.append(arguments.isEmpty() ? name : QStringLiteral("%1(%2)").arg(name, arguments.join(',')));
}
