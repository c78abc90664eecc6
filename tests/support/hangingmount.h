// A FUSE mount with one file, "file", whose reads the server takes and never answers: a reader
// of it is held in the kernel, where not even SIGKILL ends it, as by a hung mount of a host.
// Aborting the connection (the destructor does) lets the reader go.
#pragma once

#include <QString>

#include <memory>

class HangingMount
{
public:
    explicit HangingMount(const QString& directory);
    ~HangingMount();
    HangingMount(const HangingMount&) = delete;
    HangingMount& operator=(const HangingMount&) = delete;

    // False when FUSE is not usable here; error() says why.
    bool mounted() const;
    QString error() const;
    QString filePath() const;
    // Reads the server has taken (and left unanswered).
    int readsTaken() const;
    // Ends the connection: every held reader gets an error and goes on.
    void abort();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
