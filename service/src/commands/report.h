// The agent's status report: the settings summary (who manages the update, where the request
// stands, the baseline and options, the schedule, the user's next step, the controller's
// security settings) and, when the request state calls for it, the inventory of the staged or
// deployed components. Written to the console by STATUS and into the deploy's results file.
//
// The report only reads. Its lines are never logged: they hold the baseline and console texts
// an operator reads, and the log already has what matters of them.
#pragma once

#include "hintent.h"

#include <QFile>
#include <QString>
#include <QStringList>

class MetadataInterface;

class CReport
{
public:
    // Label lines: the label filled with "." and the value with blanks to this width.
    static constexpr int kFieldWidth = 40;

    // toFile: the report goes to fileName (created or truncated) instead of the console.
    CReport(MetadataInterface* metadata, const QString& fileName, bool toFile);
    ~CReport();
    CReport(const CReport&) = delete;
    CReport& operator=(const CReport&) = delete;

    void printStatus(bool tarponMode);

    // "%1: %2" with both sides filled; control characters of the value shown as "?", so a
    // controller or console text cannot drive the operator's terminal.
    static QString formatLine(const QString& label, const QString& value);
    static QString printable(const QString& text);
    // The placeholders %1, %2 ... of text filled in one pass: each argument takes the
    // lowest-numbered placeholder still unfilled (all its occurrences); an argument's own
    // "%2" stays as it is.
    static QString fillPlaceholders(const QString& text, const QStringList& arguments);
    // Minutes from now to the scheduled time and the status text the summary shows for a
    // schedule in "Waiting"; any other status comes back unchanged.
    static QString decorateScheduleStatus(const QString& status, const QString& scheduled,
                                          const QString& now);

    // --- used by the report's own parts, public for the tests ---
    void writeLine(const QString& text);
    void writeField(const QString& label);
    void writeLabelValue(const QString& label, const QString& value, bool separatorFirst);
    void initFields();
    void collectTaskStatus(bool tarponMode);
    void printSettingsSummary();
    QString lookupMessage(const QString& name, bool includeMessage, bool fromStaging);

    // Inventory report.
    bool readSystemInventory(int mode);
    void printInventoryReport(int mode);
    void printComponentList(const QString& title, const HIntentList& components, int mode);
    void splitComponentsByType(const HIntentList& components, HIntentList& softwareAndDrivers,
                               HIntentList& firmware);

    // User action text: false with the text, or true for a failure state whose message was
    // not found.
    bool describeOperationStatus(bool tarponMode, QString& text);

    HSharedPtr fields() const { return m_fields; }
    QString requestStatus() const { return m_requeststatus; }

private:
    QString fieldText(const QString& label) const;
    HSharedPtr subRecord(const QString& name) const;
    // Name of a message id ("ZUVO.4.6.0.Name" -> "Name") and whether it is the agent's own.
    static QString messageName(const QString& messageId, bool& own);

    MetadataInterface* m_metadata;
    HSharedPtr m_fields;
    HSharedPtr m_inventory;
    QString m_requeststatus;
    QString m_filename;
    bool m_tofile;
    QFile m_file;
};
