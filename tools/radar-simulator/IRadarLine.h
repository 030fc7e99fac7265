#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The radar's end of the line that stands in for its serial port: a
// pseudo-terminal or a loopback TCP listener. Bytes written go to whoever has
// the other end; bytes from there arrive through dataReceived.
class IRadarLine : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(IRadarLine)

public:
    explicit IRadarLine(QObject *parent = nullptr);

    // False with lastComment when the line cannot be set up.
    virtual bool open() = 0;
    // What a program opens to reach the line: a device path or "host:port".
    virtual QString name() const = 0;
    // Writes the bytes in one write; bytes nobody will read may be dropped,
    // as a serial line without a listener loses them.
    virtual bool write(const QByteArray &bytes) = 0;
    // A lossless line drops nothing: what the other end has not taken yet waits,
    // and canTake() tells a writer that wants no backlog when to go on.
    virtual void setLossless(bool lossless) = 0;
    // True when `count` more bytes may be written now without a backlog (lossless lines).
    virtual bool canTake(int count) const = 0;

    QString lastComment() const { return m_lastComment; }

signals:
    void dataReceived(const QByteArray &data);

protected:
    bool doFail(const QString &comment);

private:
    QString m_lastComment;
};
