// Runs a program on a pseudo-terminal of its own, as an operator at a terminal would: each
// prompt is answered once it has been shown and the program reads with echo off (so nothing
// typed reaches the screen through the terminal's own echo), and what the terminal showed is
// handed back.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>

namespace zuvotest
{

struct PtyAnswer {
    QByteArray prompt; // shown before the answer is typed
    QByteArray answer; // typed, followed by a line feed
};

struct PtyResult {
    int exitCode = -1; // -1 when the program did not end normally in time
    QByteArray screen; // what the terminal showed, "\r\n" turned into "\n"
    int answered = 0;  // answers typed
    QString error;     // why the run could not be made
};

// The answers in order; after the last one the program runs to its end. The limit bounds the
// whole run (the program is killed when it passes).
PtyResult runInPty(const QString& program, const QStringList& args, const QList<PtyAnswer>& answers,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

} // namespace zuvotest
