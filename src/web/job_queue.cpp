/*
 * Runs submitted jobs one at a time on a single worker thread that the constructor starts: Submit
 * appends to a lane under the mutex and wakes the worker, which takes from the user lane whenever
 * it holds anything and from the poll lane otherwise; Stop empties both lanes, wakes the worker
 * and joins it.
 */
#include "job_queue.h"

namespace web {

// The thread starts last because m_thread is declared after the mutex and lanes that Work uses.
JobQueue::JobQueue(std::size_t maxWaiting)
    : m_max(maxWaiting)
    , m_thread([this] { Work(); })
{
}

JobQueue::~JobQueue()
{
    Stop();
}

bool JobQueue::Submit(std::function<void()> job, Lane lane)
{
    {
        std::lock_guard lock(m_mutex);
        auto& jobs = lane == Lane::User ? m_user : m_poll;
        if (m_stopping || jobs.size() >= m_max)
            return false;
        jobs.push_back(std::move(job));
    }
    m_changed.notify_one();
    return true;
}

void JobQueue::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_user.clear();
        m_poll.clear();
    }
    m_changed.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

std::size_t JobQueue::Waiting(Lane lane) const
{
    std::lock_guard lock(m_mutex);
    return (lane == Lane::User ? m_user : m_poll).size();
}

void JobQueue::Work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_user.empty() || !m_poll.empty(); });
            if (m_stopping)
                return;
            auto& jobs = m_user.empty() ? m_poll : m_user;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // The job runs outside the lock, so Submit is never held up by a running job.
        job();
    }
}

} // namespace web
