// The secrets a test handled (passwords, key passwords, private keys, stored keys), looked for
// in everything the test produced: the files of the sandbox's fresh folders and the console
// output of the programs it ran. Each secret is looked for as text, as hex (either case) and
// as base64 at any alignment; a hit names the file and line, never the secret itself.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace zuvotest
{

struct SecretHit {
    QString where;  // file path, or "console: ..." for a recorded output
    int line = 0;   // 1-based
    QString secret; // the secret's name and its masked form
    QString form;   // "text", "hex", "HEX", "base64"
};

// A secret to look for; its own files (where it is meant to be) are not searched for it.
void registerSecret(const QString& name, const QByteArray& value,
                    const QStringList& ownFiles = QStringList());
// A PEM private key: its DER bytes, and each full line of its PEM body but the first (the
// same in every key of a kind) and those of public bytes only, looked for everywhere but in
// the key's file.
void registerPrivateKey(const QString& name, const QString& pemFile);
// Values of NAME=VALUE arguments whose name holds "password" (any case), and the password of
// a URI's user info in any argument (to the last "@"): what a test hands the program on its
// command line.
void registerArgumentSecrets(const QStringList& arguments);
// The private key an openssl "genpkey" or "genrsa" run wrote with "-out".
void registerMadeKey(const QString& program, const QStringList& arguments);
// A member of the file whose string value is where the system keeps a secret by design: a
// hit inside it is none.
void keptInMember(const QString& file, const QString& member);
// What a program showed (its output, a terminal's screen), kept for the scan.
void recordConsole(const QString& label, const QByteArray& text);
// The command lines and environments of the process and its descendants as they are now (a
// program at a prompt, in a long step), kept for the scan; other users read them in /proc.
void sampleProcesses(qint64 root, const QString& label);
// This test program's own output and that of the programs forwarding theirs to it, copied on
// to a file of the sandbox the scan reads (ownConsolePath); once per process.
bool keepOwnConsole();
QString ownConsolePath();
// Waits until the copies have caught up with what was shown so far.
void settleOwnConsole();

// The folders a test's files land in (the sandbox's fresh folders, without the controller
// stand-in's device nodes).
QStringList secretScanRoots();
// Every hit of a registered secret in the files below the roots and the recorded outputs; the
// controller stand-in's session tokens count among the secrets. Logs and outputs are also
// searched with their line breaks and blanks taken out (a wrapped log line).
QList<SecretHit> scanForSecrets(const QStringList& roots = secretScanRoots());
// Forgets the secrets and outputs (a new test).
void clearSecretScan();

// A star per byte (at most 12): the length shows, the secret does not.
QString maskSecret(const QByteArray& secret);
// "FILE:LINE: NAME (MASKED) as FORM".
QString describe(const SecretHit& hit);

} // namespace zuvotest
