#pragma once

#include <QByteArray>
#include <QString>

// What one datagram arriving on the listen port means to a command waiting for its
// result. The adapter sends everything to all of its listeners, so most datagrams
// (state, objects, other commands' results) are not the answer.
class CommandReply
{
public:
    enum Kind {
        Unrelated,  // not the answer: keep waiting
        Succeeded,  // result document of the command, result true
        Failed,     // result document of the command, result false
        Rejected,   // error document: the adapter refused a command
        Unreadable, // result document of the command without a boolean result
    };

    // `commandName` as sent; the adapter answers with the name in upper case.
    static CommandReply classify(const QByteArray &datagram, const QString &commandName);

    Kind kind() const { return m_kind; }
    // The error text of a rejection.
    QString errorText() const { return m_errorText; }

private:
    Kind m_kind = Unrelated;
    QString m_errorText;
};
