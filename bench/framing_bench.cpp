// Measures how long tessan-server's packet framing takes to cut one chunk full
// of short radar packets, for chunk sizes from 4 KiB to 1 MiB, in both protocol
// versions. The time per chunk should grow in proportion to the chunk size.
// Usage: framing-bench [repetitions=5]
#include "TessanSerialKelmProtocolConverter.h"
#include "TessanSerialVelkProtocolConverter.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

QByteArray packetOf(const ITessanSerialConnectionConverter &converter, const QByteArray &content)
{
    return converter.startSeqRadarData() + content + ITessanSerialConnectionConverter::xorByte(content)
        + converter.stopSeqRadarData();
}

// A chunk of `size` bytes or a little more, made of 20-byte radar data packets.
QByteArray chunkOf(const ITessanSerialConnectionConverter &converter, int size, int *packets)
{
    QByteArray chunk;
    *packets = 0;
    while (chunk.size() < size) {
        chunk += packetOf(converter, QByteArray::number(100000000 + *packets).leftJustified(12, 'x'));
        ++*packets;
    }
    return chunk;
}

double medianMsToCut(ITessanSerialConnectionConverter &converter, const QByteArray &chunk, int repetitions,
                     int expectedPackets)
{
    const QByteArray stamp(12, '\0');
    int packets = 0;
    QObject::connect(&converter, &ITessanDataConverter::sendDataToClient, &converter,
                     [&packets](const QByteArray &, void *) { ++packets; });
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        packets = 0;
        QElapsedTimer timer;
        timer.start();
        converter.handleDataFromDevice(stamp, chunk);
        times.push_back(timer.nsecsElapsed() / 1e6);
        if (packets != expectedPackets)
            std::fprintf(stderr, "cut %d packets of %d\n", packets, expectedPackets);
    }
    converter.disconnect();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int repetitions = argc > 1 ? qMax(1, atoi(argv[1])) : 5;

    std::printf("%-6s %10s %9s %12s %14s\n", "proto", "chunk KiB", "packets", "ms / chunk", "MB/s");
    for (int version = 0; version < 2; ++version) {
        std::unique_ptr<ITessanSerialConnectionConverter> converter;
        if (version == 0)
            converter = std::make_unique<TessanSerialVelkProtocolConverter>();
        else
            converter = std::make_unique<TessanSerialKelmProtocolConverter>();
        for (const int kib : {4, 16, 64, 256, 1024}) {
            int packets = 0;
            const QByteArray chunk = chunkOf(*converter, kib * 1024, &packets);
            const double ms = medianMsToCut(*converter, chunk, repetitions, packets);
            std::printf("%-6s %10d %9d %12.3f %14.1f\n", version == 0 ? "Velk" : "Kelm", kib, packets, ms,
                        chunk.size() / 1e6 / (ms / 1000.0));
        }
    }
    return 0;
}
