#include "ITessanSerialConnectionConverter.h"
#include "log.h"

#include <QElapsedTimer>
#include <QString>

namespace {

// Command packets are preceded by these bytes to wake the radar's receiver.
const QByteArray s_commandPreamble = QByteArray(4, char(0xFF));

qint64 monotonicMsecs()
{
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

QString hexByte(char byte)
{
    return QStringLiteral("%1").arg(quint8(byte), 2, 16, QLatin1Char('0'));
}

} // namespace

ITessanSerialConnectionConverter::ITessanSerialConnectionConverter(QObject *parent)
    : ITessanDataConverter(parent)
    , m_clock(&monotonicMsecs)
{
}

ITessanSerialConnectionConverter::~ITessanSerialConnectionConverter() = default;

char ITessanSerialConnectionConverter::xorByte(const QByteArray &data)
{
    quint8 result = 0;
    for (const char byte : data)
        result ^= quint8(byte);
    return char(result);
}

void ITessanSerialConnectionConverter::setClock(MonotonicClock clock)
{
    m_clock = clock ? std::move(clock) : MonotonicClock(&monotonicMsecs);
}

void ITessanSerialConnectionConverter::handleDataFromClient(const QByteArray &message, void *clientId)
{
    if (m_responsePending && m_clock() - m_requestTime <= s_responseWindowMs) {
        doRejectPacketFromClient(clientId);
        return;
    }
    m_responsePending = true;
    m_requestingClient = clientId;
    m_requestTime = m_clock();
    doHandlePacketFromClient(message);
}

void ITessanSerialConnectionConverter::handleDataFromDevice(const QByteArray &dateTimeStamp,
                                                            const QByteArray &message)
{
    m_receiveBuffer.append(message);

    const QByteArray &dataStart = startSeqRadarData();
    const QByteArray &dataStop = stopSeqRadarData();
    const QByteArray &responseStart = startSeqResponse();
    const QByteArray &responseStop = stopSeqResponse();

    // The search resumes where the last packet ended, and a sequence is looked for
    // again only when the bytes where it was found have been consumed: cutting a
    // chunk of many packets takes time in proportion to its size. The consumed
    // bytes are removed once at the end. (The packets' receivers never feed bytes
    // back in synchronously, so the buffer stays as it is meanwhile.)
    constexpr int notSearched = -2;
    int consumed = 0;
    int dataStartPos = notSearched;
    int dataStopPos = -1;
    int responseStartPos = notSearched;
    int responseStopPos = -1;
    for (;;) {
        if (dataStartPos == notSearched || (dataStartPos >= 0 && dataStartPos < consumed)) {
            dataStartPos = m_receiveBuffer.indexOf(dataStart, consumed);
            dataStopPos = dataStartPos < 0 ? -1 : m_receiveBuffer.indexOf(dataStop, dataStartPos);
        }
        if (responseStartPos == notSearched || (responseStartPos >= 0 && responseStartPos < consumed)) {
            responseStartPos = m_receiveBuffer.indexOf(responseStart, consumed);
            responseStopPos = responseStartPos < 0 ? -1 : m_receiveBuffer.indexOf(responseStop, responseStartPos);
        }

        const bool dataComplete = dataStopPos >= 0;
        const bool responseComplete = responseStopPos >= 0;
        if (!dataComplete && !responseComplete)
            break;

        // The packet that ends first is taken, with every byte before it: a start
        // sequence whose packet never ended (cut short on the line, or a stray one)
        // must not swallow the packets after it, and which packets come out must
        // not depend on where the line's chunks happen to end.
        const bool takeResponse = responseComplete && (!dataComplete || responseStopPos < dataStopPos);

        if (takeResponse) {
            const int contentStart = responseStartPos + responseStart.size();
            const QByteArray packet = m_receiveBuffer.mid(contentStart, responseStopPos - contentStart);
            consumed = responseStopPos + responseStop.size();
            m_responsePending = false;
            doHandlePacketFromDevice(dateTimeStamp, packet, m_requestingClient);
        } else {
            const int contentStart = dataStartPos + dataStart.size();
            const QByteArray packet = m_receiveBuffer.mid(contentStart, dataStopPos - contentStart);
            consumed = dataStopPos + dataStop.size();
            doHandlePacketFromDevice(dateTimeStamp, packet, nullptr);
        }
    }
    m_receiveBuffer.remove(0, consumed);

    if (m_receiveBuffer.size() > s_maxBufferedBytes)
        m_receiveBuffer.clear();
}

void ITessanSerialConnectionConverter::doRejectPacketFromClient(void *clientId)
{
    QByteArray reject = idSeqAckMessage();
    reject.append(char(0x00));
    reject.append(char(0xFF));
    reject.append(xorByte(reject));
    emit sendDataToClient(reject, clientId);
}

void ITessanSerialConnectionConverter::doHandlePacketFromClient(const QByteArray &message)
{
    QByteArray packet;
    packet.reserve(s_commandPreamble.size() + startSeqCommand().size() + message.size() + 1
                   + stopSeqCommand().size());
    packet.append(s_commandPreamble);
    packet.append(startSeqCommand());
    packet.append(message);
    packet.append(xorByte(message));
    packet.append(stopSeqCommand());
    emit sendDataToDevice(packet);
}

void ITessanSerialConnectionConverter::doHandlePacketFromDevice(const QByteArray &dateTimeStamp,
                                                                const QByteArray &packet, void *clientId)
{
    const QByteArray content = packet.left(qMax(0, packet.size() - 1));
    const char received = packet.isEmpty() ? char(0x00) : packet.back();
    const char expected = xorByte(content);

    if (received != expected) {
        logWarning(QStringLiteral("Wrong XOR byte: expected 0x%1, got 0x%2.")
                       .arg(highlight(hexByte(expected)), highlight(hexByte(received))));
        if (isDebugLogEnabled())
            logDebug(QStringLiteral("Message with wrong XOR byte: %1.").arg(QString::fromLatin1(packet.toHex(' '))));
        return;
    }
    emit sendDataToClient(dateTimeStamp + content, clientId);
    emit online();
}
