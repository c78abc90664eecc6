// The request-status gate of a deploy as one step between processes. The gate reads
// RequestStatus and the run writes its next state later: two on-demand runs (or a run and the
// service) that both read a deployable state before either wrote would both deploy. The lock
// is taken before the gate reads and held until this process has written RequestStatus, or
// until the guard ends.
#pragma once

class CRequestGateLock
{
public:
    // Waits for the lock, at most kWaitLimitMs; a lock file that cannot be opened or a wait
    // that ran out is logged, and held() is false: the caller refuses the run.
    CRequestGateLock();
    ~CRequestGateLock();
    CRequestGateLock(const CRequestGateLock&) = delete;
    CRequestGateLock& operator=(const CRequestGateLock&) = delete;

    bool held() const;
    // RequestStatus is written: the next run's gate reads the new state.
    static void release();

    static constexpr int kWaitLimitMs = 300000;
    static constexpr int kPollMs = 100;

private:
    bool m_taken = false; // this guard took it (an inner guard leaves an outer one's lock)
};
