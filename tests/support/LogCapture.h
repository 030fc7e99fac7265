#pragma once

#include <QString>
#include <QStringList>

// The messages logged while it lives, without colour codes, in order. One at a
// time; the handler that was installed before comes back when it goes.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    // Lines that contain `text`.
    int count(const QString &text) const;
};
