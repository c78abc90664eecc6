// The queued-update executor's view of the controller's update task queue: one item (with the
// repository component it points to) read into a plain record with lower-case member names,
// an item written back by PATCH, a component file copied from the controller's repository.
// Every read builds fresh records; nothing is cached.
#pragma once

#include "hintent.h"

#include <QString>

class CKVRAdapter;

class CVexaUpdateTask
{
public:
    // Item states as the executor counts them; 0 is a word outside the table.
    enum State : int {
        Unknown = 0,
        Pending = 1,
        InProgress = 2,
        Complete = 3,
        Expired = 4,
        Exception = 5
    };
    // Reads of a component link that does not answer, and the pause between them.
    static constexpr int kComponentReads = 5;
    static constexpr int kComponentRetryMs = 5000;

    explicit CVexaUpdateTask(CKVRAdapter* adapter);
    CVexaUpdateTask(const CVexaUpdateTask&) = delete;
    CVexaUpdateTask& operator=(const CVexaUpdateTask&) = delete;

    // record becomes a new record holding the item; 0, the item GET's failure, or the last
    // component read's failure (the item's members are then all there but "component").
    int parseTask(const QString& link, HSharedPtr& record);
    // Adds the component's members to record; the GET's result.
    int parseComponent(const QString& link, const HSharedPtr& record);
    // PATCH of the item with the record's members: the read-back's failure, else the PATCH's
    // own outcome (a refused PATCH is a failure although the item still reads).
    int updateTaskItem(const QString& link, const HSharedPtr& record);
    // Copies the repository's component file to path; 1 without a request for an empty text.
    int downloadComponent(const QString& component, const QString& path);

    static int stateFromString(const QString& text);
    static QString stateToString(int state);
    static int activatesFromString(const QString& text);
    static int criticalityFromString(const QString& text);

private:
    CKVRAdapter* m_kvradapter;
};
