/*
 * Builds one command document from command-line words and checks it against a built-in table of
 * the adapter's commands. addParameter turns each key=value word into a JSON value with
 * valueFromText and stores it in one object; toJson wraps that object as the only element of
 * "data", with count 1, and toBytes serialises it. warnings looks the name up in the same table
 * and compares each given key and value type with it, without changing the document. catalogueText
 * prints that table for help, wrapping each command's parameters at 80 columns under a 20-column
 * name field.
 */
#include "CommandDocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <climits>
#include <cmath>

namespace {

// How the adapter reads a parameter; warnings judges values by it and catalogueText shows it as a
// word.
enum class ParameterType { Integer, Number, Boolean };

struct Parameter
{
    const char *key;
    ParameterType type;
};

struct Command
{
    const char *name;
    QVector<Parameter> parameters;
};

// The adapter's commands and how it reads their parameters.
const QVector<Command> &commands()
{
    // A function-local static, built once on the first call; findCommand hands out pointers into
    // it, which stay valid because the list is never changed. Names are stored in upper case for
    // findCommand's comparison.
    static const QVector<Command> list{
        {"SET_MODE", {{"mode", ParameterType::Integer}}},
        {"SET_FAKE_TARGETS", {{"enabled", ParameterType::Boolean}}},
        {"SET_POSITION",
         {{"x", ParameterType::Number},
          {"y", ParameterType::Number},
          {"z", ParameterType::Number},
          {"xy", ParameterType::Number},
          {"xz", ParameterType::Number},
          {"yz", ParameterType::Number}}},
        {"SET_SENSITIVITY", {{"threshold", ParameterType::Integer}, {"treshold", ParameterType::Integer}}},
        {"SET_CHANNEL", {{"channel_id", ParameterType::Integer}}},
        {"SET_LIMITATIONS",
         {{"spd_x_min", ParameterType::Number},
          {"spd_x_max", ParameterType::Number},
          {"spd_y_min", ParameterType::Number},
          {"spd_y_max", ParameterType::Number},
          {"pos_x_min", ParameterType::Number},
          {"pos_x_max", ParameterType::Number},
          {"pos_y_min", ParameterType::Number},
          {"pos_y_max", ParameterType::Number},
          {"enabled", ParameterType::Boolean}}},
        {"FREE_SET_COMMAND",
         {{"is_fixed", ParameterType::Boolean},
          {"action", ParameterType::Integer},
          {"param_number", ParameterType::Integer},
          {"param_value", ParameterType::Number}}},
        {"RESTART_RADAR", {{"save_to_flash", ParameterType::Boolean}}},
    };
    return list;
}

const Command *findCommand(const QString &name)
{
    // Upper-casing the given name makes the lookup case-insensitive, so "set_mode" finds SET_MODE;
    // no match gives null, which warnings reports as an unknown command.
    const QString upper = name.toUpper();
    for (const Command &command : commands()) {
        if (upper == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

const char *typeWord(ParameterType type)
{
    switch (type) {
    case ParameterType::Integer: return "whole number";
    case ParameterType::Number: return "number";
    case ParameterType::Boolean: return "true/false";
    }
    // Reached by no enumerator; it only gives every path a return value.
    return "";
}

// The adapter reads an integer only from a whole JSON number within 32 bits.
bool isInt32(const QJsonValue &value)
{
    // Strings, booleans and null are never integers here, even "5" as a string.
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // For example 3.0 passes, 3.5 fails the floor test and 3000000000 fails because it lies above
    // INT_MAX (2147483647).
    return std::floor(number) == number && number >= double(INT_MIN) && number <= double(INT_MAX);
}

QString valueText(const QJsonValue &value)
{
    // Strings are quoted without escaping, so that in a message "5" can be told apart from the
    // number 5.
    if (value.isString())
        return QStringLiteral("\"%1\"").arg(value.toString());
    // Wrapping the value in a one-element array lets QJsonDocument serialise any kind of value;
    // dropping the first and last characters removes the brackets, so 2.5 becomes 2.5 and true
    // becomes true.
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

} // namespace

CommandDocument::CommandDocument(const QString &name)
    : m_name(name)
{
}

bool CommandDocument::addParameter(const QString &word, QString *error)
{
    // The first '=' splits the word, so "a=b=c" gives key "a" and value text "b=c"; the value text
    // may be empty.
    const int equals = word.indexOf(QLatin1Char('='));
    if (equals < 0) {
        *error = QStringLiteral("\"%1\" is not key=value.").arg(word);
        return false;
    }
    const QString key = word.left(equals);
    if (key.isEmpty()) {
        *error = QStringLiteral("\"%1\" has no key before '='.").arg(word);
        return false;
    }
    // Keys are compared exactly, so "X" and "x" count as two different parameters.
    if (m_parameters.contains(key)) {
        *error = QStringLiteral("Parameter \"%1\" is given twice.").arg(key);
        return false;
    }
    // The type chosen here is what is sent; warnings only reports a mismatch and never converts
    // the value.
    m_parameters.insert(key, valueFromText(word.mid(equals + 1)));
    return true;
}

QJsonObject CommandDocument::toJson() const
{
    // With no parameters the document still carries one empty object in "data".
    return QJsonObject{
        {QStringLiteral("name"), m_name},
        {QStringLiteral("count"), 1},
        {QStringLiteral("data"), QJsonArray{m_parameters}},
    };
}

QByteArray CommandDocument::toBytes() const
{
    // Compact form, with no indentation or trailing newline, is what start() sends as one
    // datagram.
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

QStringList CommandDocument::warnings() const
{
    // An unknown name yields this single warning and no checks of its parameters.
    const Command *command = findCommand(m_name);
    if (!command) {
        QStringList names;
        for (const Command &known : commands())
            names.append(QLatin1String(known.name));
        return {QStringLiteral("\"%1\" is not a command the adapter knows (%2); it will answer \"Unknown name.\".")
                    .arg(m_name, names.join(QStringLiteral(", ")))};
    }

    QStringList notes;
    // Read before the loop because it changes how param_value is judged, whatever order the keys
    // come in; a missing or non-boolean is_fixed counts as false.
    const bool isFixed = m_parameters.value(QStringLiteral("is_fixed")).toBool(false);
    for (auto it = m_parameters.constBegin(); it != m_parameters.constEnd(); ++it) {
        const Parameter *parameter = nullptr;
        for (const Parameter &candidate : command->parameters) {
            if (it.key() == QLatin1String(candidate.key))
                parameter = &candidate;
        }
        // A key the command does not take gets a note that lists the keys it accepts, and its
        // value is not checked.
        if (!parameter) {
            QStringList keys;
            for (const Parameter &candidate : command->parameters)
                keys.append(QLatin1String(candidate.key));
            notes.append(QStringLiteral("%1 has no parameter \"%2\" (it takes %3); the adapter ignores it.")
                             .arg(QLatin1String(command->name), it.key(), keys.join(QStringLiteral(", "))));
            continue;
        }
        const QJsonValue value = it.value();
        const QString given = QStringLiteral("%1=%2").arg(it.key(), valueText(value));
        // The value of a free command is read as a whole number unless it is marked fixed-point.
        const bool wantsInteger = parameter->type == ParameterType::Integer
                                  || (it.key() == QLatin1String("param_value") && !isFixed);
        // At most one note per value, the first check that applies. Example: FREE_SET_COMMAND with
        // param_value=2.5 and no is_fixed: the type is Number but wantsInteger is true, isInt32
        // fails, and the note adds the is_fixed hint; with is_fixed=true the value passes the
        // Number check.
        if (parameter->type == ParameterType::Boolean && !value.isBool())
            notes.append(QStringLiteral("%1 is not true or false; the adapter reads it as false.").arg(given));
        else if (wantsInteger && !isInt32(value))
            notes.append(QStringLiteral("%1 is not a whole number%2; the adapter reads it as 0.")
                             .arg(given,
                                  parameter->type == ParameterType::Integer ? QString()
                                                                           : QStringLiteral(" (give is_fixed=true for a "
                                                                                            "real value)")));
        else if (parameter->type == ParameterType::Number && !value.isDouble())
            notes.append(QStringLiteral("%1 is not a number; the adapter reads it as 0.").arg(given));
    }
    // An empty list means the adapter would read every value as it was given.
    return notes;
}

QJsonValue CommandDocument::valueFromText(const QString &text)
{
    // Quotes are tested first, so "\"true\"" and "\"42\"" stay strings; the size test keeps a lone
    // '"' from counting as both the opening and the closing quote.
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        return text.mid(1, text.size() - 2);
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;

    // Compiled once. Only an optional sign followed by digits counts, so "1.0", " 1" and "0x10" do
    // not match.
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    // Accepts forms such as "5.", ".5" and "1e3", but not ".", "e3", "inf" or "nan".
    static const QRegularExpression real(QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    bool ok = false;
    if (integer.match(text).hasMatch()) {
        // Digits that overflow 64 bits fail here and fall through to the real pattern, which they
        // also match, so "99999999999999999999" is sent as a double.
        const qint64 number = text.toLongLong(&ok);
        if (ok)
            return number;
    }
    if (real.match(text).hasMatch()) {
        const double number = text.toDouble(&ok);
        // Text that gives no finite double, such as "1e999", stays a string.
        if (ok && std::isfinite(number))
            return number;
    }
    // Anything else, for example "abc" or "0x10", is sent as a string.
    return text;
}

QString CommandDocument::catalogueText()
{
    constexpr int indent = 20;
    constexpr int width = 80;
    QString text;
    for (const Command &command : commands()) {
        // A negative field width pads the name on the right to 18 characters, so after the two
        // leading spaces the line is exactly `indent` long and the first parameter starts at
        // column 20.
        QString line = QStringLiteral("  %1").arg(QLatin1String(command.name), -(indent - 2));
        for (int i = 0; i < command.parameters.size(); ++i) {
            const Parameter &parameter = command.parameters.at(i);
            // param_value gets its own type text because warnings reads it as a whole number
            // unless is_fixed is true.
            const bool fixedOrWhole = QLatin1String(parameter.key) == QLatin1String("param_value");
            QString item = QStringLiteral("%1 (%2)").arg(QLatin1String(parameter.key),
                                                         fixedOrWhole ? QStringLiteral("whole number; number if is_fixed=true")
                                                                      : QLatin1String(typeWord(parameter.type)));
            if (i + 1 < command.parameters.size())
                item += QLatin1Char(',');
            // Wrapping happens only when the line already holds an item, so an item wider than the
            // page still gets a line of its own. The first item is appended straight after the
            // padded name with no space. Example: a 75-character line followed by "pos_y_min
            // (number)," (19 characters) needs 95 columns, so it moves to a new line indented 20
            // spaces.
            if (line.size() > indent && line.size() + 1 + item.size() > width) {
                text += line + QLatin1Char('\n');
                line = QString(indent, QLatin1Char(' '));
            } else if (line.size() > indent) {
                line += QLatin1Char(' ');
            }
            line += item;
        }
        // Writes out the last, partly filled line of each command.
        text += line + QLatin1Char('\n');
    }
    return text;
}
