/*
 * Keeps a FIFO of waiting documents with one counter per bound. push appends and restore prepends;
 * both then trim from the newest entries back. count answers at once for STATE and OBJECTS, but
 * scans for results or errors, because those two share one counter.
 */
#include "MqttOutbox.h"

#include <algorithm>

namespace {

bool isReply(MqttOutbox::Kind kind)
{
    // Results and errors share one bound and one counter.
    return kind == MqttOutbox::Result || kind == MqttOutbox::Error;
}

} // namespace

int MqttOutbox::push(const Entry &entry)
{
    m_entries.push_back(entry);
    // The comparison adds 1 or 0.
    m_states += entry.kind == State;
    m_objects += entry.kind == Objects;
    m_replies += isReply(entry.kind);
    return doTrim();
}

int MqttOutbox::restore(const QList<Entry> &entries)
{
    // Walking backwards with push_front keeps their order: restoring [a, b] before waiting [c]
    // gives [a, b, c].
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        m_entries.push_front(*it);
        m_states += it->kind == State;
        m_objects += it->kind == Objects;
        m_replies += isReply(it->kind);
    }
    return doTrim();
}

int MqttOutbox::count(Kind kind) const
{
    switch (kind) {
    case State: return m_states;
    case Objects: return m_objects;
    case Result:
    case Error: break;
    }
    int replies = 0;
    for (const Entry &entry : m_entries)
        replies += entry.kind == kind;
    return replies;
}

MqttOutbox::Entry MqttOutbox::takeFirst()
{
    // The outbox must not be empty; callers check isEmpty first.
    Entry entry = m_entries.front();
    m_entries.pop_front();
    m_states -= entry.kind == State;
    m_objects -= entry.kind == Objects;
    m_replies -= isReply(entry.kind);
    return entry;
}

int MqttOutbox::doTrim()
{
    // The usual case: all bounds hold and nothing is copied.
    if (m_states <= 1 && m_objects <= s_maxObjects && m_replies <= s_maxReplies)
        return 0;
    // From the newest back, the first of each kind within its bound stay.
    int states = 0;
    int objects = 0;
    int replies = 0;
    int dropped = 0;
    std::deque<Entry> kept;
    // From the newest back: of three STATEs only the last stays, and of 32 OBJECTS documents the
    // two oldest go.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        bool keep = false;
        if (it->kind == State)
            keep = ++states <= 1;
        else if (it->kind == Objects)
            keep = ++objects <= s_maxObjects;
        else
            keep = ++replies <= s_maxReplies;
        if (keep)
            kept.push_front(std::move(*it));
        else
            ++dropped;
    }
    m_entries.swap(kept);
    // Entries counted beyond a bound were dropped, so the counters are clamped to the bounds.
    m_states = std::min(states, 1);
    m_objects = std::min(objects, int(s_maxObjects));
    m_replies = std::min(replies, int(s_maxReplies));
    return dropped;
}
