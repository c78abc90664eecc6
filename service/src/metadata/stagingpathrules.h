// Where the agent may stage: the checks a staging directory passes before the agent stages
// into it, runs the update manager from it or empties it. A console or a SET may name any
// path, so system directories, the agent's own files and a directory someone else can
// change are refused.
#pragma once

#include <QString>

class CStagingPathRules
{
public:
    // Empty when the path may be used; otherwise why not. A missing path is judged by its
    // text and by where its existing part leads; an existing one also by what it is.
    static QString refusal(const QString& path);
    // The checks of the text alone.
    static QString refusalOfText(const QString& path);
    // The path with its existing part resolved (links, "..") and the rest as written; empty
    // when a link on the way leads nowhere.
    static QString resolvedForm(const QString& path);
    // The path for a log line: control characters as "?".
    static QString printable(const QString& path);
};
