// The agent's local copies of its namespace records: one JSON file per record class in
// "/opt/zuvo/vital/" (CZUVOData, CZUVOSettingsData, CSystemInventory, CVZData), typed member
// access, whole-page writes under the synchronisation rule, and the schedule-deploy state code.
//
// Every operation loads the file afresh (parsed again when changed) and every write replaces it
// whole. The service, an on-demand command and the update manager's progress thread write the
// same files, so every load-change-rewrite holds the class file's lock (CMetadataFileLock); when
// the lock cannot be had within its bound the operation changes nothing and reports 1 (or logs,
// where it returns nothing). Reads take no lock. No operation throws.
#pragma once

#include "hintent.h"

#include <QString>
#include <atomic>
#include <functional>

class CWZToolsNS;
class CWZToolsSettingsNS;
class COperatingSystemSettingsNS;

class JsonInterface
{
public:
    // Results of the writes.
    enum Result : int { Written = 0, NotWritten = 1, NotSynced = 127 };

    JsonInterface();
    ~JsonInterface();
    JsonInterface(const JsonInterface&) = delete;
    JsonInterface& operator=(const JsonInterface&) = delete;

    // --- files and initialisation ---
    // Runs the class's initialiser once per process (until resetClass); other names do nothing.
    void ensureInitialised(const QString& className);
    // Each writes the class's constructor defaults when its file yields no record; text that
    // does not load is first moved aside to "<class>.json.corrupt".
    void initTools();
    void initToolsSettings();
    void initSystemInventory();
    void initVZData();
    // Clears the class's initialised mark and deletes its file.
    void resetClass(const QString& className);
    // The class file kept aside as "<class>.json.corrupt" when, judged under its lock, its text
    // does not load or its record is one the judge refuses (true: it cannot stand as its page);
    // the class then starts again from its defaults on its next use (a tool copy at once from
    // an on-demand stand-in). Failed: it should have been moved and was not (the lock or the
    // move failed).
    enum class Judged { Kept, SetAside, Failed };
    Judged setAsideInvalidRecord(const QString& className,
                                 const std::function<bool(const CHIntent&)>& refuses);
    // A local tool copy moved aside in this process (unreadable, or failing its page's checks)
    // that no pages were published for yet.
    bool isToolsRecordSetAside() const;
    // The pages were published in its place, with the Mode on demand.
    void markToolsRecordReplaced();
    // True once after markToolsRecordReplaced: what the runner tells the operator.
    bool takeToolsRecordReplaced();
    // The class file exists and has text, whether or not it parses.
    bool hasToolsRecord(const QString& className) const;

    // --- typed reads: no initialisation, no lock ---
    bool hasProperty(const QString& className, const QString& name) const;
    // 0 for an unreadable class; -3276890 for a missing member, one that doesn't read as an
    // integer, or one outside 32 bits.
    int getInt(const QString& className, const QString& name) const;
    // Empty text for an unreadable class, null text for a missing member.
    QString getString(const QString& className, const QString& name) const;
    bool getBool(const QString& className, const QString& name) const;
    HIntentList getHIntentList(const QString& className, const QString& name) const;

    // --- typed writes: Written, or NotWritten (class unreadable, lock or file write failed) ---
    // A non-empty etag is stored as "etag"; a true isWriteSynced sets "isWriteSynced" true.
    int setString(const QString& className, const QString& name, const QString& value,
                  const QString& etag, bool isWriteSynced);
    int setInt(const QString& className, const QString& name, int value, const QString& etag,
               bool isWriteSynced);
    int setBool(const QString& className, const QString& name, bool value, const QString& etag,
                bool isWriteSynced);
    // Replaces a text list of that name (an empty array loads as one).
    int setHIntentList(const QString& className, const QString& name, const HIntentList& value,
                       const QString& etag, bool isWriteSynced);

    // --- namespace pages read whole (the page takes the record's class name and members) ---
    void readTools(CWZToolsNS& page) const;
    void readToolsSettings(CWZToolsSettingsNS& page) const;
    void readVZData(COperatingSystemSettingsNS& page) const;

    // --- settings record ---
    int resetRequestStatus();
    // AdditionalMessageIDs becomes a one-record list holding the id as "MessageID" and its
    // arguments as the controller gets them (the text split at commas when split is set).
    void addAdditionalMessageID(const QString& messageId, const QString& arguments, bool split);
    QString getScheduleOptions() const;

    // --- schedule-deploy state (in memory only) ---
    int getScheduleState() const;
    bool isSchedulePending() const;
    QString scheduleStatusText() const;
    static QString scheduleStatusTextOf(int code);
    static bool isSchedulePendingCode(int code);

    // --- whole-record writes (an absent etag is the null text; present, even empty, it makes
    // the write subject to the synchronisation rule) ---
    // Written, NotWritten (page not valid, class unreadable, lock or file write failed), or
    // NotSynced when the stored isWriteSynced is false and the etag is present.
    int writeTools(const CWZToolsNS& page, const QString& etag);
    int writeToolsSettings(const CWZToolsSettingsNS& page, const QString& etag);
    int writeVZData(const COperatingSystemSettingsNS& page, const QString& etag);
    // --- the inventory: written by the agent alone, so one mark ("isWriteSynced") stands for
    // the whole record, and a page that is not held is put whole ---
    // Replaces the inventory file with the object's members as the JSON form carries them.
    // Ahead: marked ahead of the controller, before it is sent. Otherwise the controller's page
    // is taken, in step; NotSynced (nothing written) while the local inventory is ahead.
    int writeSystemInventory(const CHIntent& inventory, bool ahead = false);
    // Every member of the local inventory but its mark, into the target (what is published);
    // false when it has none or is unreadable.
    bool readWholeSystemInventory(CHIntent& target) const;
    // The controller took the inventory written ahead as sent: in step, unless it was written
    // again since.
    int markSystemInventoryTaken(const CHIntent& sent);

    // --- members ahead of the controller (the tool and settings records) ---
    // A record is ahead while its isWriteSynced is false; "membersAhead" names the members the
    // controller's page does not have yet, and without it every member counts (older files).
    // In step, a record has no "membersAhead". Each operation is one locked load and rewrite;
    // Written or NotWritten (class unreadable, lock or file write failed).
    //
    // The members ahead by name; empty while the record is in step.
    QStringList membersAhead(const QString& className) const;
    // The named members of the page written into the record and listed ahead, before a write
    // to the controller: a write that never ends leaves them for a later publication. NotWritten
    // also for a page that fails its checks.
    int writeAhead(const QString& className, const CHIntent& page, const QStringList& members);
    // Lists members ahead (a write the controller refused).
    int markAhead(const QString& className, const QStringList& members);
    // The members reached the controller with the record's values; in step once none is left.
    int markTaken(const QString& className, const QStringList& members);
    // The page as the controller holds it at etag, taken by the writer's table but for the
    // members ahead and the refused ones, which keep their local values and stay (become) ahead;
    // the members sent, when the page holds their local values, are no longer ahead. A
    // non-empty etag is stored; in step when nothing is left ahead.
    int takePage(const QString& className, const CHIntent& page, const QString& etag,
                 const QStringList& sent, const QStringList& refused);
    // A member of one record put in another, whatever type it had there.
    static void copyMember(const CHIntent& from, CHIntent& to, const QString& name);
    // The sent record holds the local one's value of the member (an object may have more
    // members in the sent one: the page completes them).
    static bool holdsMember(const CHIntent& sent, const CHIntent& local, const QString& name);
    // Written, or NotWritten when the class is unreadable or holds no ComponentInventory.
    int readSystemInventory(CHIntent& record);

    // --- sub-records ---
    // On the settings record the four sub-records are merged member by member; elsewhere the
    // member is replaced by a copy.
    int setHIntent(const QString& className, const QString& name, const HSharedPtr& value,
                   const QString& etag, bool isWriteSynced);
    // On the settings record a detached copy (never null for a readable class).
    HSharedPtr getHIntent(const QString& className, const QString& name) const;

    void setScheduleStatus(int code);
    QString getScheduledDateTime() const;

    // Record lists stay record lists, although an empty array loads as an empty text list: the
    // read takes such a list as an empty record list, the write replaces it.
    static bool readRecordList(const CHIntent& record, const QString& name, HIntentList& list);
    static void storeRecordList(CHIntent& record, const QString& name, const HIntentList& list);

private:
    int classIndex(const QString& className) const;
    void initialise(const QString& className);
    // Loads under the caller's lock; logs the error when the class is unreadable.
    HSharedPtr loadForWrite(const QString& className) const;
    // Writes the record as the class file.
    int rewrite(const HSharedPtr& record, const QString& className) const;
    // One locked load, change and rewrite of the class file (no rewrite when change answers
    // false: nothing changed).
    int rewriteLocked(const QString& className, const std::function<bool(CHIntent&)>& change);
    template <typename Change>
    int typedWrite(const QString& className, const QString& etag, bool isWriteSynced,
                   Change change);
    int writeWholeRecord(const QString& className, const QString& etag,
                         const std::function<bool()>& validate, const QString& invalidMessage,
                         const std::function<void(CHIntent&)>& copy);

    // A class file moved aside: one of the tool record is remembered.
    bool moveAside(const QString& className, const QString& reason);
    // A record written with the controller's page (rc: the write's result).
    void tookControllerPage(const QString& className, int rc);

    bool m_initialised[4];
    std::atomic<int> m_scheduleState;
    std::atomic<bool> m_toolsSetAside{false};
    std::atomic<bool> m_toolsReplaced{false};
};
