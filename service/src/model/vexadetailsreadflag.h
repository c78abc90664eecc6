// The isread hand-over of the controller connection record between processes: an on-demand
// process that stores credentials writes isread false; the service takes them up on its next
// tick and sets it true; a stopping service sets it false so that it reloads when it starts.
// Both operations change only isread, under the record's file lock.
#pragma once

#include <functional>

class CVexaDetailsReadFlag
{
public:
    // At the start of a service tick. No record file, an unreadable one, or isread already
    // true: nothing happens (reloaded false, result 0). Otherwise reload runs (outside the
    // lock: it reads the record itself), then isread becomes true only when the record still
    // holds what reload read: credentials stored meanwhile stay marked for the next tick.
    // Result 0 done or nothing to do; 1 when the lock or the write failed.
    static int takeUp(const std::function<void()>& reload, bool& reloaded);

    // When the service's state becomes "Stopped". Result 0 written; 1 no record, lock or write
    // failed (logged).
    static int markForReload();
};
