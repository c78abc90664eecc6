// Every named result code is a message of the agent's registry and every message of the
// registry is a named code: the console shows the registry's text for the id the agent sends.
#include "global.h"
#include "messageidcode.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

TEST(MessageIdRegistry, NamedCodesAndRegistryMessagesAreTheSame)
{
    QFile in(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/ZUVORegistryEN.json"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QJsonObject messages =
        QJsonDocument::fromJson(in.readAll()).object().value("Messages").toObject();
    ASSERT_FALSE(messages.isEmpty());
    QStringList named;
    for (int code = kFirstMessageIdCode; code <= kLastMessageIdCode; ++code) {
        const QString name = CGlobal::messageIdName(code);
        if (name.isEmpty())
            continue;
        named << name;
        EXPECT_TRUE(messages.contains(name)) << code << " " << name.toStdString();
    }
    for (const QString& id : messages.keys())
        EXPECT_TRUE(named.contains(id)) << id.toStdString() << " has no code";
}

// The registries declare MessageRegistry v1_4_0, whose messages each carry MessageSeverity; a
// console of that version reads it and not the older Severity, so the two must agree.
TEST(MessageIdRegistry, EveryMessageCarriesItsSeverityAsMessageSeverity)
{
    for (const char* file : {"ZUVORegistryEN.json", "ZUVORegistryJP.json"}) {
        SCOPED_TRACE(file);
        QFile in(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/") + QLatin1String(file));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QJsonObject messages =
            QJsonDocument::fromJson(in.readAll()).object().value("Messages").toObject();
        ASSERT_FALSE(messages.isEmpty());
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            const QJsonObject message = it.value().toObject();
            EXPECT_TRUE(message.contains("MessageSeverity")) << it.key().toStdString();
            EXPECT_EQ(message.value("MessageSeverity").toString(),
                      message.value("Severity").toString())
                << it.key().toStdString();
        }
    }
}
