#pragma once

#include "SerialPort.h"

#include <QJsonObject>
#include <QString>

// One JSON text command of a client of the serial port server, read and
// checked apart from any connection or port: the server decides with the
// results, and the rules can be exercised on their own.
class TvpRequest
{
public:
    // The line handling parameters that clients set, with the server's defaults.
    struct HandlingParams
    {
        bool alwaysListen = false;
        bool deleteZeros = false;
        int silenceTime = 10;
        int txTimeout = 40;
        int rxTimeout = 80;
        int cutoffLength = 0;
        int maxTxQueue = 10;
    };

    explicit TvpRequest(const QString &text);

    // A JSON object with "command"; anything else is answered as a wrong format.
    bool isValid() const { return m_valid; }
    // The command value; -1 when it is not an integer.
    int command() const { return m_command; }

    // The port an open request asks for, the serial defaults standing in for
    // fields left out. Returns 0, or tvp::WrongParameter with the refusal's text.
    int readPortCfg(SerialPort::PortCfg *cfg, QString *comment) const;
    // Stores each field present as soon as it is checked, so fields before a bad
    // one stay changed. Returns 0, or tvp::WrongParameter with the refusal's text.
    int applyHandlingParams(HandlingParams *params, QString *comment) const;
    // The usage type asked for; false when the request names none.
    bool readUsageType(int *usage) const;

private:
    QJsonObject m_fields;
    bool m_valid = false;
    int m_command = -1;
};
