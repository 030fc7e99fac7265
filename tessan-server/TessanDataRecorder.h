#pragma once

#include <QDateTime>
#include <QFile>
#include <QObject>

#include <functional>

class QTimer;

// Writes every message for the clients as one line of lower-case hex digits into
// hourly record files "tessan_record_<yyyy-MM-dd_hh-mm-ss>.txt" in its directory
// ("records" beside the executable unless the configuration names another).
// Writes are buffered and flushed every 5 s and on close. A file that cannot be
// written costs the messages, never the server.
class TessanDataRecorder : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanDataRecorder)

public:
    // Local date and time; replaceable so tests can cross hours and days.
    using Clock = std::function<QDateTime()>;

    static constexpr int s_flushIntervalMs = 5000;

    explicit TessanDataRecorder(QObject *parent = nullptr);
    ~TessanDataRecorder() override;

    static QString defaultDirectory();

    QString directory() const;
    void setDirectory(const QString &path);
    void setClock(Clock clock);
    // Path of the file in use, empty while none is open.
    QString currentFilePath() const;
    // Writes out what is buffered and closes the file; the next message opens it again.
    void close();

public slots:
    void recordData(const QByteArray &data, void *clientId);
    void doFlushFile();

private:
    bool doOpenFile();
    void doReportFailure(const QString &path, const QString &reason);
    void doReportSuccess(const QString &path);

    QFile m_file;
    QDateTime m_fileTime;
    QTimer *m_flushTimer;
    QString m_directory;
    Clock m_clock;
    bool m_failing = false;
};
