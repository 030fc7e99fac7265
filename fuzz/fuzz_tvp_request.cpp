// The JSON text commands that clients send to tarvo-server: any text must be
// either refused as a wrong format or read into a command whose open-port,
// handling-parameter and usage-type readings keep the server's rules. Input:
// the text of one WebSocket text message.

#include "FuzzSupport.h"
#include "SerialPort.h"
#include "TvpProtocol.h"
#include "TvpRequest.h"

#include <QSet>
#include <QString>

namespace {

bool isKnownBaudRate(int value)
{
    static const QSet<int> rates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return rates.contains(value);
}

bool isValid(const TvpRequest::HandlingParams &params)
{
    return params.silenceTime >= 0 && params.txTimeout >= 0 && params.rxTimeout >= 0 && params.cutoffLength >= 0
           && params.maxTxQueue >= 1;
}

bool operator==(const TvpRequest::HandlingParams &a, const TvpRequest::HandlingParams &b)
{
    return a.alwaysListen == b.alwaysListen && a.deleteZeros == b.deleteZeros && a.silenceTime == b.silenceTime
           && a.txTimeout == b.txTimeout && a.rxTimeout == b.rxTimeout && a.cutoffLength == b.cutoffLength
           && a.maxTxQueue == b.maxTxQueue;
}

void checkPortCfg(const TvpRequest &request)
{
    static const QSet<QString> refusals = {
        QStringLiteral("Wrong port name."), QStringLiteral("Wrong baud rate."), QStringLiteral("Wrong data bits."),
        QStringLiteral("Wrong parity."), QStringLiteral("Wrong stop bits."), QStringLiteral("Wrong flow control."),
        QStringLiteral("Not enough parameters."),
    };
    SerialPort::PortCfg cfg;
    QString comment;
    const int result = request.readPortCfg(&cfg, &comment);
    if (result != 0) {
        FUZZ_CHECK(result == tvp::WrongParameter);
        FUZZ_CHECK(refusals.contains(comment));
        return;
    }
    FUZZ_CHECK(!cfg.reconnect);
    QString host;
    quint16 port = 0;
    quint16 localPort = 0;
    // The name is what GetPortState reports and what a later open compares: it
    // must read back as the same port.
    FUZZ_CHECK(SerialPort::parsePortName(cfg.name, &host, &port, &localPort) == cfg.type);
    switch (cfg.type) {
    case SerialPort::SerialType:
        FUZZ_CHECK(isKnownBaudRate(cfg.baudRate));
        FUZZ_CHECK(cfg.dataBits >= 5 && cfg.dataBits <= 8);
        FUZZ_CHECK(cfg.parity == 0 || cfg.parity == 2 || cfg.parity == 3);
        FUZZ_CHECK(cfg.stopBits >= 1 && cfg.stopBits <= 3);
        FUZZ_CHECK(cfg.flowControl >= 0 && cfg.flowControl <= 2);
        FUZZ_CHECK(cfg.connectTimeout == 10000);
        break;
    case SerialPort::TcpType:
        FUZZ_CHECK(cfg.port != 0 && cfg.localPort == 0);
        FUZZ_CHECK(host == cfg.host && port == cfg.port);
        FUZZ_CHECK(cfg.connectTimeout == 5000);
        break;
    case SerialPort::UdpType:
        FUZZ_CHECK(cfg.port != 0 && cfg.localPort != 0);
        FUZZ_CHECK(host == cfg.host && port == cfg.port && localPort == cfg.localPort);
        FUZZ_CHECK(cfg.connectTimeout == 10000);
        break;
    default:
        fuzz::fail(__FILE__, __LINE__, "a known port type");
    }
}

void checkHandlingParams(const TvpRequest &request)
{
    static const QSet<QString> refusals = {
        QStringLiteral("Wrong silence time."), QStringLiteral("Wrong Tx timeout."), QStringLiteral("Wrong Rx timeout."),
        QStringLiteral("Wrong cutoff length."), QStringLiteral("Wrong max Tx queue."),
        QStringLiteral("Not enough parameters."),
    };
    TvpRequest::HandlingParams params;
    QString comment;
    const int result = request.applyHandlingParams(&params, &comment);
    FUZZ_CHECK(result == 0 || (result == tvp::WrongParameter && refusals.contains(comment)));
    // A bad value is never stored, whatever came before it.
    FUZZ_CHECK(isValid(params));

    TvpRequest::HandlingParams again = params;
    QString secondComment;
    FUZZ_CHECK(request.applyHandlingParams(&again, &secondComment) == result);
    FUZZ_CHECK(again == params && secondComment == comment);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    const TvpRequest request(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)));
    if (!request.isValid()) {
        FUZZ_CHECK(request.command() == -1);
        return 0;
    }
    // Each reading is checked whatever the command, since each stands alone.
    checkPortCfg(request);
    checkHandlingParams(request);
    int usage = -1000;
    if (!request.readUsageType(&usage))
        FUZZ_CHECK(usage == -1000);
    return 0;
}
