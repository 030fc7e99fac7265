/*
 * Decides what one received datagram means to the command waiting for its answer. Any document
 * with an "error" member counts as a rejection, whatever its name. Otherwise only a document named
 * like the command, compared without case, counts, and never one named STATE or OBJECTS; its
 * data[0].result must be a boolean.
 */
#include "CommandReply.h"
#include "JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

CommandReply CommandReply::classify(const QByteArray &datagram, const QString &commandName)
{
    CommandReply reply;
    const QJsonObject document = JsonText::parse(datagram).object();
    const QJsonValue error = document.value(QStringLiteral("error"));
    if (!error.isUndefined()) {
        reply.m_kind = Rejected;
        // A non-string error is shown as compact JSON, with the brackets of the one-element array
        // removed.
        reply.m_errorText = error.isString() ? error.toString()
                                             : QString::fromUtf8(QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact))
                                                   .mid(1)
                                                   .chopped(1);
        return reply;
    }
    const QString name = document.value(QStringLiteral("name")).toString();
    // Broadcasts are never an answer, even to a command named like one (the adapter refuses those).
    if (name.compare(commandName, Qt::CaseInsensitive) != 0 || name == QLatin1String("STATE")
        || name == QLatin1String("OBJECTS"))
        return reply;
    // A missing "data", an empty array or a non-object first element all give an undefined result,
    // and so Unreadable.
    const QJsonValue result = document.value(QStringLiteral("data")).toArray().at(0).toObject().value(QStringLiteral("result"));
    if (!result.isBool())
        reply.m_kind = Unreadable;
    else
        reply.m_kind = result.toBool() ? Succeeded : Failed;
    return reply;
}
