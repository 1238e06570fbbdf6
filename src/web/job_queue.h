// One worker thread that runs jobs, so that one owner (the session on the line) is only ever
// used from that thread: routes that need the line submit a job and respond from it. Two lanes:
// a user's job (a read or write asked for) goes before every waiting poll (a trend's reading),
// so it waits behind at most the one job being run; within a lane jobs run in the order they
// came. Bounded: a full lane refuses a job at once (the route answers 503).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace web {

enum class Lane { User, Poll };

class JobQueue {
public:
    // maxWaiting: per lane.
    explicit JobQueue(std::size_t maxWaiting = 64);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // False when the queue is full or stopped; the job is not run then.
    bool Submit(std::function<void()> job, Lane lane = Lane::User);
    // Runs what is being run to its end, drops what waits, and joins the worker.
    void Stop();
    std::size_t Waiting(Lane lane) const;

private:
    void Work();

    std::size_t m_max;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_user, m_poll;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace web
