/*
 * Fans each published event out to every open stream: the text is formatted once, then appended to
 * each subscription's pending buffer under that subscription's own lock, after the list is copied
 * under the hub's lock. A stream's thread later takes the whole buffer at once. The wake callback
 * fires only when a buffer goes from empty to non-empty or overflows, so a burst of events costs
 * one wake.
 */
#include "events.h"

#include <algorithm>

namespace web {

std::string Subscription::Take(bool& overflowed)
{
    std::lock_guard lock(m_mutex);
    overflowed = m_overflowed;
    std::string out;
    // Swapping hands over the buffer and leaves it empty, so the next publish wakes the stream
    // again; the overflow flag is never cleared.
    out.swap(m_pending);
    return out;
}

bool Subscription::Waiting()
{
    std::lock_guard lock(m_mutex);
    return m_overflowed || !m_pending.empty();
}

EventHub::EventHub(std::size_t maxQueuedBytes)
    : m_maxQueued(maxQueuedBytes)
{
}

std::shared_ptr<Subscription> EventHub::Subscribe(std::function<void()> wake)
{
    auto s = std::make_shared<Subscription>();
    s->m_wake = std::move(wake);
    std::lock_guard lock(m_mutex);
    m_subscriptions.push_back(s);
    return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& s)
{
    std::lock_guard lock(m_mutex);
    m_subscriptions.erase(std::remove(m_subscriptions.begin(), m_subscriptions.end(), s), m_subscriptions.end());
}

std::size_t EventHub::Streams() const
{
    std::lock_guard lock(m_mutex);
    return m_subscriptions.size();
}

std::string EventHub::Format(const std::string& type, const std::string& json)
{
    // One line each: a line break would end the field (JSON without indent has none outside
    // its strings, where they are escaped).
    std::string text;
    text.reserve(type.size() + json.size() + 16);
    auto oneLine = [&text](const std::string& s) {
        if (s.find('\n') == std::string::npos && s.find('\r') == std::string::npos) {
            text += s;
            return;
        }
        for (const char c : s)
            if (c != '\n' && c != '\r')
                text += c;
    };
    text += "event: ";
    oneLine(type);
    text += "\ndata: ";
    oneLine(json);
    text += "\n\n";
    return text;
}

void EventHub::Publish(const std::string& type, const nlohmann::json& value)
{
    // No indent keeps the JSON on one line, and the replace handler substitutes invalid UTF-8
    // instead of throwing.
    PublishText(type, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void EventHub::PublishText(const std::string& type, const std::string& json)
{
    std::vector<std::shared_ptr<Subscription>> targets;
    {
        std::lock_guard lock(m_mutex);
        // The copy lets each subscription be locked and woken without holding the hub's lock; one
        // unsubscribed meanwhile may still receive this event.
        targets = m_subscriptions;
    }
    if (targets.empty())
        return;
    const std::string text = Format(type, json);
    for (const auto& s : targets) {
        bool wake = false;
        {
            std::lock_guard lock(s->m_mutex);
            if (s->m_overflowed)
                continue;
            // With the 256 KiB default, 250 KiB pending plus a 10 KiB event passes the bound: the
            // queue is emptied and marked overflowed.
            if (s->m_pending.size() + text.size() > m_maxQueued) {
                s->m_overflowed = true;
                s->m_pending.clear();
            } else {
                wake = s->m_pending.empty();
                s->m_pending += text;
            }
            wake = wake || s->m_overflowed;
        }
        // Called outside the subscription's lock, so a wake that takes at once cannot deadlock.
        if (wake && s->m_wake)
            s->m_wake();
    }
}

} // namespace web
