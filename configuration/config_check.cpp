#include "config_check.h"
#include "JsonText.h"
#include "log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cctype>
#include <cmath>
#include <limits>

namespace config_check {

namespace {

QString compact(const QJsonValue &value)
{
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    // A scalar is written as the single element of an array, then unwrapped.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

void logSettings(const QString &prefix, const QJsonObject &effective, const QJsonObject &given)
{
    for (auto it = effective.constBegin(); it != effective.constEnd(); ++it) {
        const QString path = prefix + it.key();
        const QJsonValue value = it.value();
        const QJsonValue givenValue = given.value(it.key());
        if (value.isObject()) {
            logSettings(path + QLatin1Char('.'), value.toObject(), givenValue.toObject());
            continue;
        }
        QString line = QStringLiteral("%1 = %2").arg(path, highlight(compact(value)));
        if (givenValue.isUndefined())
            line += QStringLiteral(" (default)");
        // The effective value of a secret is masked; the given one is never shown.
        else if (givenValue != value && it.key() != QLatin1String("password"))
            line += QStringLiteral(" (given %1)").arg(compact(givenValue));
        logInfo(line);
    }
}

} // namespace

QJsonObject parseObject(const QByteArray &text, bool *isObject)
{
    if (isObject)
        *isObject = false;
    if (text.trimmed().isEmpty()) {
        logError(QStringLiteral("Configuration is empty, not a JSON object {...}."));
        return {};
    }
    // A repeated key is refused before Qt's parser could leak its earlier value
    // (see JsonText), and is reported at the key itself.
    const int repeatedKey = JsonText::repeatedKeyOffset(text);
    QJsonParseError parseError;
    const QJsonDocument document = repeatedKey < 0 ? QJsonDocument::fromJson(text, &parseError) : QJsonDocument();
    if (repeatedKey >= 0 || parseError.error != QJsonParseError::NoError) {
        // The parser reports where it stopped, which for a bad word at the end
        // of a line ("tru") is on the next line; the fault is where the text before it ends.
        int position = repeatedKey >= 0 ? repeatedKey : parseError.offset;
        int lastText = position - 1;
        while (repeatedKey < 0 && lastText >= 0 && std::isspace(static_cast<unsigned char>(text.at(lastText))))
            --lastText;
        if (repeatedKey < 0 && lastText >= 0 && text.lastIndexOf('\n', position - 1) > lastText)
            position = lastText;
        const QByteArray before = text.left(position);
        const int line = before.count('\n') + 1;
        const int column = position - (before.lastIndexOf('\n') + 1) + 1;
        logError(QStringLiteral("Configuration is not valid JSON: %1 at line %2, column %3.")
                     .arg(repeatedKey >= 0 ? QStringLiteral("repeated key") : parseError.errorString(),
                          highlight(line), highlight(column)));
        return {};
    }
    // Qt takes nothing but an object or an array as a document.
    if (!document.isObject()) {
        logError(QStringLiteral("Configuration is an array, not a JSON object {...}."));
        return {};
    }
    if (isObject)
        *isObject = true;
    return document.object();
}

QString describe(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Undefined: return QStringLiteral("missing");
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool:
    case QJsonValue::Double: return compact(value);
    case QJsonValue::String: return QStringLiteral("%1 (a string)").arg(compact(value));
    case QJsonValue::Array: return value.toArray().isEmpty() ? QStringLiteral("an empty list") : QStringLiteral("a list");
    case QJsonValue::Object: return QStringLiteral("an object");
    }
    return compact(value);
}

bool isWholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::floor(number) == number && number >= std::numeric_limits<int>::min()
           && number <= std::numeric_limits<int>::max();
}

void refuse(const QString &path, const QJsonValue &value, const QString &expected)
{
    logError(QStringLiteral("Configuration key \"%1\" is %2; expected %3.").arg(highlight(path), describe(value), expected));
}

void refuseOption(const QString &option, const QString &value, const QString &expected)
{
    logError(QStringLiteral("Option %1 is \"%2\"; expected %3.").arg(highlight(option), value, expected));
}

void tolerate(const QString &path, const QJsonValue &value, const QString &expected, const QString &outcome)
{
    logWarning(QStringLiteral("Configuration key \"%1\" is %2; expected %3; %4.")
                   .arg(highlight(path), describe(value), expected, outcome));
}

void logEffective(const QJsonObject &effective, const QJsonObject &given)
{
    logSettings(QString(), effective, given);
}

} // namespace config_check
