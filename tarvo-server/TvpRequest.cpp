/*
 * Turns one client command, given as JSON text, into a line configuration, handling parameters or
 * a usage type. The constructor parses the text once and keeps its object; the read methods only
 * look at those stored fields. Both checking methods return 0 on success, or WrongParameter with a
 * reason written to comment.
 */
#include "TvpRequest.h"
#include "JsonText.h"
#include "TvpProtocol.h"

using namespace tvp;

namespace {

const QString s_notEnoughParameters = QStringLiteral("Not enough parameters.");

bool isValidBaudRate(int value)
{
    switch (value) {
    case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: case 115200:
        return true;
    default:
        return false;
    }
}

} // namespace

TvpRequest::TvpRequest(const QString &text)
{
    const QJsonDocument document = JsonText::parse(text.toUtf8());
    m_fields = document.object();
    // Valid only for a JSON object that has a command key; a command value that is not a number is
    // kept as -1.
    m_valid = document.isObject() && m_fields.contains(s_keyCommand);
    if (m_valid)
        m_command = m_fields.value(s_keyCommand).toInt(-1);
}

int TvpRequest::readPortCfg(SerialPort::PortCfg *cfg, QString *comment) const
{
    const auto refuse = [comment](const QString &text) {
        *comment = text;
        return int(WrongParameter);
    };

    const bool hasName = m_fields.contains(s_keyPortName);
    const QString name = m_fields.value(s_keyPortName).toString();
    // A name that is present but empty or not a string is refused; an absent name goes on as an
    // empty name.
    if (hasName && name.isEmpty())
        return refuse(QStringLiteral("Wrong port name."));

    *cfg = SerialPort::PortCfg();
    cfg->name = name;
    cfg->reconnect = false;
    QString host;
    quint16 port = 0;
    quint16 localPort = 0;
    cfg->type = SerialPort::parsePortName(name, &host, &port, &localPort);

    if (cfg->type == SerialPort::SerialType) {
        struct SerialField
        {
            const QString &key;
            int *target;
            bool (*valid)(int);
            const char *error;
        };
        const SerialField fields[] = {
            {s_keyBaudRate, &cfg->baudRate, isValidBaudRate, "Wrong baud rate."},
            {s_keyDataBits, &cfg->dataBits, [](int v) { return v >= 5 && v <= 8; }, "Wrong data bits."},
            {s_keyParity, &cfg->parity, [](int v) { return v == 0 || v == 2 || v == 3; }, "Wrong parity."},
            {s_keyStopBits, &cfg->stopBits, [](int v) { return v >= 1 && v <= 3; }, "Wrong stop bits."},
            {s_keyFlowControl, &cfg->flowControl, [](int v) { return v >= 0 && v <= 2; }, "Wrong flow control."},
        };
        // For a serial line the name alone is enough; without it, at least one serial field must
        // be given, e.g. {baudRate: 9600} passes with an empty name.
        bool anyField = hasName;
        for (const SerialField &field : fields) {
            if (!m_fields.contains(field.key))
                continue;
            anyField = true;
            // A value that is not a number becomes 0, which only the parity and flow control
            // checks accept.
            const int value = m_fields.value(field.key).toInt(0);
            if (!field.valid(value))
                return refuse(QString::fromLatin1(field.error));
            *field.target = value;
        }
        if (!anyField)
            return refuse(s_notEnoughParameters);
        cfg->connectTimeout = 10000;
        return 0;
    }

    const bool isUdp = cfg->type == SerialPort::UdpType;
    // UDP needs both a remote and a local port, TCP only the remote one.
    if (port == 0 || (isUdp && localPort == 0))
        return refuse(s_notEnoughParameters);
    cfg->host = host;
    cfg->port = port;
    cfg->localPort = isUdp ? localPort : 0;
    // All parts in one arg() call: a host such as "a%1" must not take the port's place.
    cfg->name = isUdp ? QStringLiteral("%1:%2(%3)").arg(host, QString::number(port), QString::number(localPort))
                      : QStringLiteral("%1:%2").arg(host, QString::number(port));
    cfg->connectTimeout = isUdp ? 10000 : 5000;
    return 0;
}

int TvpRequest::applyHandlingParams(HandlingParams *params, QString *comment) const
{
    struct IntField
    {
        const QString &key;
        int *target;
        int minimum;
        const char *error;
    };
    // Unlike readPortCfg, fields that are absent keep the values already in params, so a request
    // may change just one of them.
    bool anyField = false;
    if (m_fields.contains(s_keyAlwaysListen)) {
        anyField = true;
        params->alwaysListen = m_fields.value(s_keyAlwaysListen).toBool(false);
    }
    if (m_fields.contains(s_keyDeleteZeros)) {
        anyField = true;
        params->deleteZeros = m_fields.value(s_keyDeleteZeros).toBool(false);
    }
    const IntField fields[] = {
        {s_keySilenceTime, &params->silenceTime, 0, "Wrong silence time."},
        {s_keyTxTimeout, &params->txTimeout, 0, "Wrong Tx timeout."},
        {s_keyRxTimeout, &params->rxTimeout, 0, "Wrong Rx timeout."},
        {s_keyCutoffLength, &params->cutoffLength, 0, "Wrong cutoff length."},
        {s_keyMaxTxQueue, &params->maxTxQueue, 1, "Wrong max Tx queue."},
    };
    for (const IntField &field : fields) {
        if (!m_fields.contains(field.key))
            continue;
        anyField = true;
        const int value = m_fields.value(field.key).toInt(0);
        // Fields are checked in table order and written as they pass, so a refusal leaves the
        // fields before it already changed. A value that is not a number becomes 0, which only the
        // Tx queue's minimum of 1 refuses.
        if (value < field.minimum) {
            *comment = QString::fromLatin1(field.error);
            return WrongParameter;
        }
        *field.target = value;
    }
    if (!anyField) {
        *comment = s_notEnoughParameters;
        return WrongParameter;
    }
    return 0;
}

bool TvpRequest::readUsageType(int *usage) const
{
    // False leaves usage untouched; the value itself is not range-checked here.
    if (!m_fields.contains(s_keyUsageType))
        return false;
    *usage = m_fields.value(s_keyUsageType).toInt(0);
    return true;
}
