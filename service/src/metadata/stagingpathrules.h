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
    CDirectoryDescriptor& operator=(CDirectoryDescriptor&&) = delete;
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
    // The checks of the text alone.
    static QString refusalOfText(const QString& path);
    // The path with its existing part resolved (links, "..") and the rest as written; empty
    // when a link on the way leads nowhere.
    static QString resolvedForm(const QString& path);
    // The path for a log line: control characters as "?".
    static QString printable(const QString& path);
    // Run by open between the rules and the opening: lets a test change the path there.
    static void setBeforeOpen(std::function<void(const QString&)> hook);

private:
    static std::function<void(const QString&)> s_beforeOpen;
};
