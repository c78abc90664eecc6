// The metadata files this process has parsed, each kept with the file status it was read at, so
// that a file nobody changed is not parsed again: the idle service asks for the same few files
// several times every few seconds.
//
// A load is still afresh in effect. Every write renames a new file over the old one (another
// inode) and any other change moves the change time, so a file is parsed again whenever its
// device, inode, size, modification or change time differs from the last read. A status read
// too soon after the file's last change is not trusted (the file system's clock is coarse: a
// later change could carry the same times), and such a file is read again at the next load.
// Callers get a copy of their own to change.
#pragma once

#include "hintent.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

class CMetadataFileCache
{
public:
    struct FileStatus {
        qulonglong device = 0;
        qulonglong inode = 0;
        qlonglong size = 0;
        qlonglong mtimeNs = 0;
        qlonglong ctimeNs = 0;
        bool operator==(const FileStatus& other) const;
        bool operator!=(const FileStatus& other) const { return !(*this == other); }
    };

    // How long after its last change a file's status is trusted to show the next change: above
    // the coarsest time step of the file systems the files may lie on (one second).
    static constexpr qlonglong kSettledNs = 2000000000LL;

    // Turns a file's text into its record (null for text that does not yield one); may throw,
    // and what throws is not kept.
    using Parser = std::function<HSharedPtr(const QByteArray& text)>;

    static CMetadataFileCache& instance();

    // The record of the file at path: a copy of the kept one when the file's status is the one
    // it was read at, otherwise the file read and parsed anew. hasText: the file exists and has
    // text. A missing, unreadable or empty file gives null and is not kept.
    HSharedPtr load(const QString& path, bool& hasText, const Parser& parse);

    // A status read at readAtNs (the wall clock) can be trusted from then on when the file's
    // last change lies kSettledNs or more before it.
    static bool isSettled(const FileStatus& status, qlonglong readAtNs);

private:
    struct Entry {
        FileStatus status;
        bool settled = false;
        HSharedPtr record; // null: the text did not yield a record
    };

    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};
