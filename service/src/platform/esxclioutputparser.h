// Reads what the hypervisor's esxcli prints when it installs or applies a component or VIB: a
// result code and the update message id the installer hands back, and the installed name and
// display version from the key-value output of a component query. Runs nothing, reads no file.
#pragma once

#include <QHash>
#include <QString>

class CEsxcliOutputParser
{
public:
    // Kinds of console text given to parse.
    enum OutputKind { InstallationOutput = 0, ExitStatusOutput = 1 };

    CEsxcliOutputParser();
    ~CEsxcliOutputParser() = default;

    // Forgets the last reading's header, attributes and error text; the result stays readable
    // only until the next reading, and getResult answers 1 until then.
    void reset();
    // 0 when the text was read (the outcome is in the result), 1 for an unknown kind.
    int parse(const QString& consoleText, int outputKind);
    // 1 and nothing written before a reading; else the result and message id, and 0.
    int getResult(int& code, QString& messageId) const;
    // The message id of a result code the caller got elsewhere (a package's exit status).
    void resultToMessageId(int code, QString& messageId);
    // The display version (empty when none); name is written only when both were found.
    QString parseComponentNameVersion(const QString& keyValueText, QString& name);

private:
    void parseErrorHeader();
    void parseInstallationResult();
    void mapMessageToResult();
    void parseExitStatus();
    void setFailed(int code, const QString& error);

    QString m_output;
    QString m_header;
    QHash<QString, int> m_headertypes;
    QHash<QString, QString> m_attributes;
    QString m_errortext;
    int m_result = 100;
    QString m_messageid;
    bool m_parsed = false;
};
