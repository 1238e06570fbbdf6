// The hub of Server-Sent Events: the rest of the program publishes an event (a type and a JSON
// value) from any thread, and every open event stream gets it. Each stream has a bounded queue:
// a client that stops reading is marked as overflowed and dropped by the server, and never
// holds up the publisher or the other streams.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace web {

class EventHub;

// One stream's queue of event texts, ready to send.
class Subscription {
public:
    // Takes what is queued (empty when nothing is), and whether the queue overflowed.
    std::string Take(bool& overflowed);
    // Whether anything waits to be taken (an overflow too).
    bool Waiting();

private:
    friend class EventHub;
    std::mutex m_mutex;
    std::string m_pending;
    bool m_overflowed = false;
    std::function<void()> m_wake;
};

class EventHub {
public:
    // maxQueuedBytes: what a stream may have waiting before it is dropped.
    explicit EventHub(std::size_t maxQueuedBytes = 256 * 1024);

    // wake is called (from the publishing thread) when the subscription has something new; it
    // must not block (the server posts to its own thread).
    std::shared_ptr<Subscription> Subscribe(std::function<void()> wake);
    void Unsubscribe(const std::shared_ptr<Subscription>& s);

    // Sends "event: TYPE" with the value as its data to every stream.
    void Publish(const std::string& type, const nlohmann::json& value);
    // The same with the value as JSON text already (one line), in a caller's own layout.
    void PublishText(const std::string& type, const std::string& json);
    std::size_t Streams() const;

    // An event as the stream carries it: "event: TYPE\ndata: JSON\n\n".
    static std::string Format(const std::string& type, const std::string& json);

private:
    std::size_t m_maxQueued;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Subscription>> m_subscriptions;
};

} // namespace web
