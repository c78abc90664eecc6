// The service's repair of a request that a killed stage or deploy left "Staging" or
// "Installing": the recover executor runs at the first automode step that finds no on-demand
// process of the agent alive, and again at later steps while it waits for the killed run's
// update manager. While an on-demand process is alive it may still be working on that request,
// so the repair waits for a later step.
//
// The process list is read right before the repair: a process killed mid-way is gone from it
// (no marker of it survives the kill), and a run started after the list was read meets the
// unrepaired or the repaired state at its gate, which refuses "Staging" and "Installing", so it
// cannot be part way through the request being repaired.
#pragma once

#include <QByteArray>
#include <functional>

class CInterruptedRequestRecovery
{
public:
    // What the process list says of the agent's on-demand processes.
    enum class Listing { NoneAlive, OnDemandAlive, Unreadable };

    struct Steps {
        // Whether an on-demand process of the agent is alive, or that it cannot be told.
        std::function<Listing()> onDemandProcesses;
        // Builds the recover executor and runs it; its result.
        std::function<int()> recover;
    };

    explicit CInterruptedRequestRecovery(const Steps& steps);

    // At an automode step: runs the recovery unless it was decided before or an on-demand
    // process is alive or may be (an unreadable list). A recovery that waits for a live update
    // manager is not decided: the next step runs it again. True when it ran in this call. What
    // the steps throw passes to the caller, and the recovery counts as decided.
    bool step();
    bool done() const { return m_done; }

    // True when the full listing of the processes named "zuvo" ("ps -fC zuvo") shows one other
    // than ownPid started with an on-demand command word (a first argument that begins with "-"
    // or "/", not the service's "/svc" nor "/waitforupgrade"). Not
    // CGlobal::countZuvoProcesses: it reads a line from its last "zuvo" and counts only "-"
    // words, so a "/deploy" run, or one whose arguments hold a path through /opt/zuvo, would not
    // count, and its request be repaired under it.
    static bool listsOnDemandProcess(const QByteArray& listing, qint64 ownPid);
    // True when the listing holds a line of the "ps -f" form (its header included).
    static bool isProcessListing(const QByteArray& listing);
    // The host's process list read within limitMs; Unreadable when it cannot be read in that
    // time or is of another form.
    static Listing readOnDemandProcesses(int limitMs);
    // The same within 30 s; true also when the list cannot be read.
    static bool onDemandProcessAlive();
    // The service's step reads it within this limit: a hung "ps" would otherwise hold every
    // step for the whole 30 s.
    static constexpr int kStepListingLimitMs = 5000;

private:
    Steps m_steps;
    bool m_done = false;
};
