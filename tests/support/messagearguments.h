// The agent's messages as a console reads them: it fills a registry text's placeholders from
// the MessageArgs sent with the id, so every message of the agent's registry goes out with as
// many arguments as its entry declares (both languages' registries alike).
#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>

namespace zuvotest
{

struct MessageRegistry {
    // The full ids' start: the registry's Id and a dot.
    QString prefix;
    // NumberOfArgs by message name; -1 when the registries do not agree on it.
    QMap<QString, int> declared;
};

inline const MessageRegistry& agentRegistry()
{
    static const MessageRegistry registry = [] {
        MessageRegistry r;
        for (const char* file : {"ZUVORegistryEN.json", "ZUVORegistryJP.json"}) {
            QFile in(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/") + QLatin1String(file));
            if (!in.open(QIODevice::ReadOnly))
                continue;
            const QJsonObject root = QJsonDocument::fromJson(in.readAll()).object();
            r.prefix = root.value(QStringLiteral("Id")).toString() + QLatin1Char('.');
            const QJsonObject messages = root.value(QStringLiteral("Messages")).toObject();
            for (auto it = messages.begin(); it != messages.end(); ++it) {
                const int n = it.value().toObject().value(QStringLiteral("NumberOfArgs")).toInt(-1);
                r.declared[it.key()] =
                    r.declared.contains(it.key()) && r.declared.value(it.key()) != n ? -1 : n;
            }
        }
        return r;
    }();
    return registry;
}

// Every object below value that names a message of the agent's registry (a full id, or the bare
// name beside MessageArgs) and whose arguments do not fit its entry, one line each.
inline void collectArgumentMisfits(const QJsonValue& value, QStringList& out)
{
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            collectArgumentMisfits(item, out);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    for (const QJsonValue& member : object)
        collectArgumentMisfits(member, out);
    const QString id = object.value(QStringLiteral("MessageID")).toString();
    const MessageRegistry& registry = agentRegistry();
    const bool full = id.startsWith(registry.prefix);
    const QString name = full ? id.mid(registry.prefix.size()) : id;
    if (!full &&
        !(object.contains(QStringLiteral("MessageArgs")) && registry.declared.contains(name)))
        return;
    const QJsonValue args = object.value(QStringLiteral("MessageArgs"));
    const int sent = args.isUndefined() ? 0 : args.isArray() ? args.toArray().size() : -1;
    const int declared = registry.declared.value(name, -2);
    if (declared == -2)
        out << QStringLiteral("%1 is no message of the registry").arg(id);
    else if (sent != declared)
        out << QStringLiteral("%1 went out with %2 arguments, its message declares %3: %4")
                   .arg(id)
                   .arg(sent)
                   .arg(declared)
                   .arg(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// The same over a JSON text (a request's body); nothing for a text that is not JSON.
inline QStringList argumentMisfits(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QStringList out;
    if (error.error == QJsonParseError::NoError)
        collectArgumentMisfits(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()),
                               out);
    return out;
}

} // namespace zuvotest
