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
