#pragma once

#include <QByteArray>
#include <QList>

#include <deque>

// Documents waiting for the broker while it is away or slow, in the order they
// came, with a bound per kind so that memory stays flat however long it takes:
// the latest STATE only, the newest s_maxObjects OBJECTS documents, the newest
// s_maxReplies results and errors together.
class MqttOutbox
{
public:
    enum Kind : int { State, Objects, Result, Error };

    struct Entry
    {
        Kind kind = Objects;
        QByteArray payload;
    };

    // Two seconds of frames at the radar's rate.
    static constexpr int s_maxObjects = 30;
    static constexpr int s_maxReplies = 100;

    // Appends a document; returns how many waiting ones it pushed out.
    int push(const Entry &entry);
    // Puts back documents taken earlier but not delivered: they are older than
    // those waiting, so they go in front, and the bounds hold again after.
    int restore(const QList<Entry> &entries);

    bool isEmpty() const { return m_entries.empty(); }
    int size() const { return int(m_entries.size()); }
    int count(Kind kind) const;
    const Entry &first() const { return m_entries.front(); }
    Entry takeFirst();

private:
    int doTrim();

    std::deque<Entry> m_entries;
    int m_states = 0;
    int m_objects = 0;
    int m_replies = 0;
};
