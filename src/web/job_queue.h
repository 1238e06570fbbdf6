// One worker thread that runs jobs in the order they come, so that one owner (the session on
// the line) is only ever used from that thread: routes that need the line submit a job and
// respond from it. Bounded: a full queue refuses a job at once (the route answers 503).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace web {

class JobQueue {
public:
    explicit JobQueue(std::size_t maxWaiting = 64);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // False when the queue is full or stopped; the job is not run then.
    bool Submit(std::function<void()> job);
    // Runs what is being run to its end, drops what waits, and joins the worker.
    void Stop();
    std::size_t Waiting() const;

private:
    void Work();

    std::size_t m_max;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace web
