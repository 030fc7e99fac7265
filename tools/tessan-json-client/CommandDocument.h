#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// One command document for tessan-json-adapter, {"name":NAME,"count":1,"data":[{...}]},
// built from the words of a command line.
class CommandDocument
{
public:
    explicit CommandDocument(const QString &name);

    // Adds one "key=value" word; false with *error for a word without '=', an empty key
    // or a key given twice.
    bool addParameter(const QString &word, QString *error);

    QString name() const { return m_name; }
    QJsonObject parameters() const { return m_parameters; }
    QJsonObject toJson() const;
    QByteArray toBytes() const;

    // What the adapter would read differently from what was given. It falls back to a
    // default without a word for a misspelt key or a value of the wrong type, so a
    // command line with such a slip would otherwise "succeed" with other values.
    QStringList warnings() const;

    // A command-line value as JSON: a whole number, a real number, true or false (any
    // case) where the text is one, otherwise a string; a value in double quotes is
    // always a string, without the quotes.
    static QJsonValue valueFromText(const QString &text);

    // The commands the adapter knows, each with its parameters, for --help.
    static QString catalogueText();

private:
    QString m_name;
    QJsonObject m_parameters;
};
