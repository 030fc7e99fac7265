#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The optional "mqtt" section of the adapter's configuration, checked, with the
// defaults filled in and an empty client id derived from the topic prefix.
class MqttSettings
{
public:
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString clientId;
    QString topicPrefix = QStringLiteral("tessan/radar-1");
    int qos = 1;
    QString username;
    QString password;
    QString caFile;
    int keepAliveSeconds = 30;
    bool allowCommands = false;

    // Reads `config` into `settings`: an Error line for each refused key (then
    // false), a Warning for each key it ignores.
    static bool read(const QJsonObject &config, MqttSettings *settings);
    // The client id a box gets when none is configured: one per topic prefix,
    // since two clients with the same id push each other off the broker.
    static QString derivedClientId(const QString &topicPrefix);

    // The settings as --check-config shows them, the password masked.
    QJsonObject effective() const;
    // "<prefix>/<leaf>" as the library wants it.
    QByteArray topic(const char *leaf) const;
    QString address() const;
};
