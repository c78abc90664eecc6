// Serialises the load-change-rewrite of one metadata file ("/opt/zuvo/vital/<class>.json")
// between the threads of a process and between processes: the service, an on-demand command
// and the update manager's progress thread all rewrite the same files.
//
// Within a process a recursive mutex per class file; between processes an exclusive flock on
// "<class>.json.lock" beside it. The class file itself is renamed over on every write, so a lock
// on it would be lost with the old inode. Reads take no lock: the rename shows a reader the old
// or the new file whole.
#pragma once

#include "hintent.h"

#include <QString>

class CMetadataFileLock
{
public:
    static constexpr int kDefaultWaitMs = 10000;

    // Waits at most waitMs for both locks; when the wait runs out, logs an error naming the
    // file and isLocked() is false: the caller must then change nothing. A thread that holds
    // the lock already takes it again at once.
    explicit CMetadataFileLock(const QString& className, int waitMs = kDefaultWaitMs);
    ~CMetadataFileLock();
    CMetadataFileLock(const CMetadataFileLock&) = delete;
    CMetadataFileLock& operator=(const CMetadataFileLock&) = delete;

    bool isLocked() const { return m_state != nullptr; }

    static QString lockFilePath(const QString& className);

    // The per-file state of the process (the source file's own).
    struct State;

private:
    State* m_state = nullptr;
};

// Before defaults are written over a class file that has text but does not load, that text is
// kept: the file moves aside as moveMetadataFileAside does and an error naming both paths is
// logged. True when there was nothing to keep or it was kept; false when the move failed (then
// nothing may be written over the file).
bool preserveUnreadableMetadataFile(const QString& className);

// The class file moved aside, whatever it holds: the first to "<class>.json.corrupt", later
// ones to "<class>.json.<n>.corrupt" (n = 2, 3, ...), none replaced, each 0600; at most five
// are kept, the oldest numbered one dropped beyond that. The error line says why ("The file
// <path> <reason>; it was moved to <kept>"). False when the move failed. Kept in place, the
// copy is a second link to the file, which stays for the caller to replace: a process killed in
// between then never leaves the class without a file.
bool moveMetadataFileAside(const QString& className, const QString& reason,
                           bool keptInPlace = false);

// The class file's record, or null when the file is missing or empty, its text does not parse,
// or the reader throws on its content; never throws and does not log. hasText: the file exists
// and has text, whether or not it loads.
HSharedPtr loadMetadataRecord(const QString& className, bool& hasText);
