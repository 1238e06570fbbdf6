#include "job_queue.h"

namespace web {

JobQueue::JobQueue(std::size_t maxWaiting)
    : m_max(maxWaiting)
    , m_thread([this] { Work(); })
{
}

JobQueue::~JobQueue()
{
    Stop();
}

bool JobQueue::Submit(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_jobs.size() >= m_max)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_changed.notify_one();
    return true;
}

void JobQueue::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_changed.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

std::size_t JobQueue::Waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_jobs.size();
}

void JobQueue::Work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace web
