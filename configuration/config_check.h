#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Shared by the programs that read a JSON configuration file: the faults of a
// file are told precisely (the line and column of a syntax error, the key and
// what it should hold), each program's own verdict and exit code following.
namespace config_check {

// The object in a configuration text. Text that is not JSON gets an Error line
// with the line and column of the fault, an array one saying so; both give an
// empty object and leave `isObject` false.
QJsonObject parseObject(const QByteArray &text, bool *isObject = nullptr);

// A value as the messages show it: 7679, "7679" (a string), true, null, a list, an object, missing.
QString describe(const QJsonValue &value);

// A JSON number without a fractional part, within the range of an int.
bool isWholeNumber(const QJsonValue &value);

// A key the program refuses (an Error line), with its full path, e.g. "client_server.websocket_port".
void refuse(const QString &path, const QJsonValue &value, const QString &expected);
// A command-line option the program refuses (an Error line), e.g. "--listen".
void refuseOption(const QString &option, const QString &value, const QString &expected);
// A key the program takes all the same (a Warning), saying what it uses instead.
void tolerate(const QString &path, const QJsonValue &value, const QString &expected, const QString &outcome);

// One Info line per setting of `effective` ("serial_interface.usage_type = 3"),
// marked "(default)" where `given` lacks it and "(given X)" where it holds another value
// (never for a key named "password", whose effective value the caller masks).
void logEffective(const QJsonObject &effective, const QJsonObject &given);

} // namespace config_check
