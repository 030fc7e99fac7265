#pragma once

#include <QString>
#include <QStringList>

// The command line of tessan-json-client: `watch` or `send` and their options.
// Parsed without a QCoreApplication and without exiting, so a usage error gets the
// tool's own exit code and can be tested.
class ClientCommandLine
{
public:
    enum Action { Watch, Send, ShowHelp, ShowVersion, Invalid };

    // `arguments` as in main, the program name first.
    static ClientCommandLine parse(const QStringList &arguments);
    static QString helpText();

    Action action = Invalid;
    QString error; // Invalid: what is wrong

    quint16 listenPort = 7681;
    QString adapterHost = QStringLiteral("127.0.0.1");
    quint16 adapterPort = 7680;
    int timeoutMs = 10000;
    bool monochrome = false;
    QString commandName;  // send
    QStringList parameters; // send: the key=value words
};
