// A synchronous event with several listeners, delivered in the order they connected.
// A listener may disconnect itself or others while the event is being raised.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    using Id = unsigned;

    Id Connect(Handler handler)
    {
        const Id id = ++m_lastId;
        m_slots.push_back({id, std::move(handler)});
        return id;
    }

    void Disconnect(Id id)
    {
        std::erase_if(m_slots, [id](const Slot& s) { return s.id == id; });
    }

    void Raise(Args... args)
    {
        std::vector<Id> ids;
        ids.reserve(m_slots.size());
        for (const Slot& s : m_slots)
            ids.push_back(s.id);
        for (Id id : ids) {
            auto it = std::find_if(m_slots.begin(), m_slots.end(), [id](const Slot& s) { return s.id == id; });
            if (it == m_slots.end())
                continue;
            Handler handler = it->handler; // the slot may go away while it runs
            handler(args...);
        }
    }

    std::size_t ListenerCount() const { return m_slots.size(); }

private:
    struct Slot {
        Id id;
        Handler handler;
    };
    std::vector<Slot> m_slots;
    Id m_lastId = 0;
};
