#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

// How the programs read JSON that comes from outside (peers, configuration
// files). Qt 5's parser keeps the last value of a key that an object repeats
// and never frees an earlier object or array value of it, so every such
// message would grow the receiver for good: documents that repeat a key are
// refused before Qt parses them.
struct JsonText
{
    // The document, or a null one when `text` is no JSON document or repeats a
    // key; then `error` (if given) tells why and `offset` (if given) where.
    static QJsonDocument parse(const QByteArray &text, QString *error = nullptr, int *offset = nullptr);

    // Byte offset of the first key that repeats one before it in the same
    // object, or -1. Text after a point where no JSON parser would go on is
    // not looked at.
    static int repeatedKeyOffset(const QByteArray &text);
};
