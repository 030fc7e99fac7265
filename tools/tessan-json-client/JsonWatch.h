#pragma once

#include "WatchModel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

// `watch`: receives the adapter's documents on a UDP port and shows them, either as a
// page redrawn in place on a terminal or as one line per event on a pipe or file.
class JsonWatch : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(JsonWatch)

public:
    struct Options
    {
        quint16 port = 7681;
        bool terminal = false; // redraw a page in place instead of writing lines
        bool colour = false;
    };

    explicit JsonWatch(const Options &options, QObject *parent = nullptr);
    // Leaves the terminal as it was found, if stop() was not called.
    ~JsonWatch() override;

    // Binds the port and starts showing; false with *error when the port cannot be bound.
    bool start(QString *error);
    // Stops showing and gives the terminal back (cursor, normal screen).
    void stop();

private:
    void onReadyRead();
    void doRedraw();
    void doWriteSummary();
    void doWrite(const QByteArray &text);
    void doWriteLine(const QString &line);

    Options m_options;
    QUdpSocket m_socket;
    QTimer m_redrawTimer;
    QTimer m_summaryTimer;
    QElapsedTimer m_clock;
    WatchModel m_model;
    bool m_screenShown = false;
    bool m_dirty = false;
    qint64 m_lastDrawMs = 0;
    qint64 m_lastSummaryMs = -1;
    int m_width = 0;
    int m_height = 0;
};
