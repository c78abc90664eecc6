// Where the agent may stage: the checks a staging directory passes before the agent stages
// into it, runs the update manager from it or empties it. A console or a SET may name any
// path, so system directories, the agent's own files and a directory someone else can
// change are refused.
#pragma once

#include <QString>

#include <functional>

// A directory's descriptor, closed with its owner.
class CDirectoryDescriptor
{
public:
    CDirectoryDescriptor() = default;
    explicit CDirectoryDescriptor(int fd) : m_fd(fd) {}
    ~CDirectoryDescriptor();
    CDirectoryDescriptor(CDirectoryDescriptor&& other) noexcept;
    CDirectoryDescriptor(const CDirectoryDescriptor&) = delete;
    CDirectoryDescriptor& operator=(const CDirectoryDescriptor&) = delete;
    CDirectoryDescriptor& operator=(CDirectoryDescriptor&& other) noexcept;
    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    void reset(int fd);
    int release();

private:
    int m_fd = -1;
};

class CStagingPathRules
{
public:
    // The one spelling every rule judges and every use takes: no trailing "/", no "//".
    static QString normalised(const QString& path);
    // Empty when the path may be used; otherwise why not. A missing path is judged by its
    // text and by where its existing part leads; an existing one also by what it is. Judged
    // in its normalised form.
    static QString refusal(const QString& path);
    // The rules, then the existing directory opened by descriptor and judged again by what
    // was opened, every directory and link on the way included: not open when it is missing
    // (refusal empty) or refused (refusal says why). What is checked by path can be swapped
    // before its use by path; what this hands out cannot.
    static CDirectoryDescriptor open(const QString& path, QString& refusal);
    // The same, a missing directory made one part at a time below the last directory that
    // passed (mode 0700) and judged as what is there: a name someone else took first is
    // refused. Open unless refused.
    static CDirectoryDescriptor make(const QString& path, QString& refusal);
    // Empty when the path still leads, by the rules, to the directory judged; otherwise why
    // not. Asked right before a program runs from the directory or its files are trusted.
    static QString recheck(const CDirectoryDescriptor& judged, const QString& path);
    // The checks of the text alone.
    static QString refusalOfText(const QString& path);
    // The path with its existing part resolved (links, "..") and the rest as written; empty
    // when a link on the way leads nowhere.
    static QString resolvedForm(const QString& path);
    // The path for a log line: control characters as "?".
    static QString printable(const QString& path);
    // Run by open between the rules and the opening: lets a test change the path there.
    static void setBeforeOpen(std::function<void(const QString&)> hook);
    // Run by open once the directory is open: lets a test change the path after the check.
    static void setAfterOpen(std::function<void(const QString&)> hook);

private:
    static CDirectoryDescriptor openOrMake(const QString& path, QString& refusal, bool make);
    static std::function<void(const QString&)> s_beforeOpen;
    static std::function<void(const QString&)> s_afterOpen;
};
