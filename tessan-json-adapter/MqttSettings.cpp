/*
 * Checks the optional "mqtt" configuration object and turns it into an MqttSettings value, with
 * defaults kept for absent keys. read() fills a local copy and reports every refused key through
 * config_check::refuse and every unknown key through config_check::tolerate. It writes the
 * caller's object only when all keys passed, so a failed read leaves the caller's settings as they
 * were. An empty client id is filled in from the topic prefix only after the checks. effective()
 * renders the result back for display with the password masked, and topic() and address() build
 * the strings the client library and the log lines use.
 */
#include "MqttSettings.h"
#include "config_check.h"

#include <QFileInfo>
#include <QSet>

#include <mosquitto.h>

namespace {

const QString s_keyHost = QStringLiteral("host");
const QString s_keyPort = QStringLiteral("port");
const QString s_keyClientId = QStringLiteral("client_id");
const QString s_keyTopicPrefix = QStringLiteral("topic_prefix");
const QString s_keyQos = QStringLiteral("qos");
const QString s_keyUsername = QStringLiteral("username");
const QString s_keyPassword = QStringLiteral("password");
const QString s_keyCaFile = QStringLiteral("ca_file");
const QString s_keyKeepAlive = QStringLiteral("keep_alive");
const QString s_keyAllowCommands = QStringLiteral("allow_commands");

// What --check-config shows for a password that is set.
const QString s_passwordMask = QStringLiteral("********");

// Gives refusals the full configuration path, e.g. "port" becomes "mqtt.port".
QString pathOf(const QString &key)
{
    return QStringLiteral("mqtt.") + key;
}

// Reads an optional string key; false (with the Error line) when it holds something else.
bool readString(const QJsonObject &config, const QString &key, QString *value, const QString &expected)
{
    // An absent key keeps the field's default and counts as success; a key of the wrong type is
    // refused and leaves *value unchanged.
    const QJsonValue given = config.value(key);
    if (given.isUndefined())
        return true;
    if (!given.isString()) {
        config_check::refuse(pathOf(key), given, expected);
        return false;
    }
    *value = given.toString();
    return true;
}

// Both bounds are inclusive: with low 5, a keep_alive of 4 is refused and the field keeps its
// default, while 5 is taken.
bool readWholeNumber(const QJsonObject &config, const QString &key, int low, int high, int *value,
                     const QString &expected)
{
    const QJsonValue given = config.value(key);
    if (given.isUndefined())
        return true;
    if (!config_check::isWholeNumber(given) || given.toInt() < low || given.toInt() > high) {
        config_check::refuse(pathOf(key), given, expected);
        return false;
    }
    *value = given.toInt();
    return true;
}

} // namespace

bool MqttSettings::read(const QJsonObject &config, MqttSettings *settings)
{
    // A working copy, so *settings changes only when every check passes.
    MqttSettings read;
    // Combined with &= rather than returning early, so one run reports every faulty key instead of
    // only the first.
    bool usable = true;

    usable &= readString(config, s_keyHost, &read.host, QStringLiteral("the broker's host name or IP address"));
    // Tested only while usable holds, so a host of the wrong type gets one refusal, not two; a
    // blank or whitespace-only host is refused, while an absent one keeps the default.
    if (usable && read.host.trimmed().isEmpty()) {
        config_check::refuse(pathOf(s_keyHost), config.value(s_keyHost), QStringLiteral("the broker's host name or IP address"));
        usable = false;
    }
    usable &= readWholeNumber(config, s_keyPort, 1, 65535, &read.port, QStringLiteral("a port number from 1 to 65535"));
    usable &= readString(config, s_keyClientId, &read.clientId, QStringLiteral("a text (empty: derived from topic_prefix)"));

    const QString expectedPrefix =
        QStringLiteral("a topic such as \"tessan/radar-1\", without +, # or a / at either end");
    const QJsonValue prefix = config.value(s_keyTopicPrefix);
    if (!prefix.isUndefined()) {
        const QString text = prefix.toString();
        // The prefix is validated as part of a full publish topic, so the library rejects + and #
        // wildcards. A slash at either end passes that check, which is why the slashes are tested
        // separately.
        const QByteArray sample = (text + QStringLiteral("/state")).toUtf8();
        if (!prefix.isString() || text.isEmpty() || text.startsWith(QLatin1Char('/')) || text.endsWith(QLatin1Char('/'))
            || mosquitto_pub_topic_check2(sample.constData(), size_t(sample.size())) != MOSQ_ERR_SUCCESS) {
            config_check::refuse(pathOf(s_keyTopicPrefix), prefix, expectedPrefix);
            usable = false;
        } else {
            read.topicPrefix = text;
        }
    }
    usable &= readWholeNumber(config, s_keyQos, 0, 1, &read.qos,
                              QStringLiteral("0 (at most once) or 1 (at least once)"));
    usable &= readString(config, s_keyUsername, &read.username, QStringLiteral("a text (empty: no authentication)"));
    usable &= readString(config, s_keyPassword, &read.password, QStringLiteral("a text"));
    // Checked on the final values, so a password with username absent or empty is refused just the
    // same.
    if (!read.password.isEmpty() && read.username.isEmpty()) {
        // MQTT has no password without a user name.
        config_check::refuse(pathOf(s_keyPassword), config.value(s_keyPassword),
                             QStringLiteral("empty while username is empty"));
        usable = false;
    }
    const QString expectedCa = QStringLiteral("the path of a readable CA certificate file (PEM; empty: no TLS)");
    // An empty ca_file means no TLS; a non-empty one must name a readable regular file at the time
    // of the check.
    if (readString(config, s_keyCaFile, &read.caFile, expectedCa)) {
        const QFileInfo file(read.caFile);
        if (!read.caFile.isEmpty() && (!file.isFile() || !file.isReadable())) {
            config_check::refuse(pathOf(s_keyCaFile), config.value(s_keyCaFile), expectedCa);
            usable = false;
        }
    } else {
        usable = false;
    }
    // The library takes no keep-alive below 5 s.
    usable &= readWholeNumber(config, s_keyKeepAlive, 5, 65535, &read.keepAliveSeconds,
                              QStringLiteral("a number of seconds from 5 to 65535"));
    const QJsonValue allowCommands = config.value(s_keyAllowCommands);
    // An absent key is Undefined, and toBool(false) then gives false, so commands stay disabled
    // unless they are explicitly enabled.
    if (!allowCommands.isUndefined() && !allowCommands.isBool()) {
        config_check::refuse(pathOf(s_keyAllowCommands), allowCommands, QStringLiteral("true or false"));
        usable = false;
    } else {
        read.allowCommands = allowCommands.toBool(false);
    }

    // A misspelt key would otherwise silently leave its default in force.
    const QSet<QString> known{s_keyHost,     s_keyPort,     s_keyClientId, s_keyTopicPrefix, s_keyQos,
                              s_keyUsername, s_keyPassword, s_keyCaFile,   s_keyKeepAlive,   s_keyAllowCommands};
    // Unknown keys only produce a Warning and never make the section unusable.
    for (auto it = config.constBegin(); it != config.constEnd(); ++it) {
        if (!known.contains(it.key()))
            config_check::tolerate(pathOf(it.key()), it.value(),
                                   QStringLiteral("no such key (known: host, port, client_id, topic_prefix, qos, "
                                                  "username, password, ca_file, keep_alive, allow_commands)"),
                                   QStringLiteral("ignored"));
    }
    if (!usable)
        return false;
    if (read.clientId.isEmpty())
        read.clientId = derivedClientId(read.topicPrefix);
    *settings = read;
    return true;
}

QString MqttSettings::derivedClientId(const QString &topicPrefix)
{
    // Each character that is not a letter, digit, '-' or '_' becomes '-', e.g. prefix
    // "tessan/radar-1" gives "tessan-json-adapter-tessan-radar-1".
    QString id = QStringLiteral("tessan-json-adapter-");
    for (const QChar c : topicPrefix)
        id += c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_') ? c : QLatin1Char('-');
    return id;
}

QJsonObject MqttSettings::effective() const
{
    // A set password is shown only as the mask and an unset one as an empty string, so the output
    // tells whether a password is configured without revealing it.
    return QJsonObject{
        {s_keyHost, host},
        {s_keyPort, port},
        {s_keyClientId, clientId},
        {s_keyTopicPrefix, topicPrefix},
        {s_keyQos, qos},
        {s_keyUsername, username},
        {s_keyPassword, password.isEmpty() ? QString() : s_passwordMask},
        {s_keyCaFile, caFile},
        {s_keyKeepAlive, keepAliveSeconds},
        {s_keyAllowCommands, allowCommands},
    };
}

QByteArray MqttSettings::topic(const char *leaf) const
{
    // read() refuses a prefix ending in '/', so exactly one separator results, e.g. topic("state")
    // gives "tessan/radar-1/state" with the default prefix.
    return topicPrefix.toUtf8() + '/' + leaf;
}

QString MqttSettings::address() const
{
    return QStringLiteral("%1:%2").arg(host).arg(port);
}
