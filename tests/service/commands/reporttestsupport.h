// Helpers of the status tests: the agent's facade over the controller stand-in, local copies
// seeded from the test fixtures with a few members changed, and what a call printed.
#pragma once

#include "metadata/metadatatestsupport.h"

#include <QDir>
#include <QFile>
#include <functional>
#include <gtest/gtest.h>

namespace reporttest
{

using namespace metadatatest;

const QString kConsolePage =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

inline Json::Value fixture(const QString& className)
{
    QFile file(QStringLiteral(ZUVO_SOURCE_DIR "/tests/service/fixtures/") + className +
               QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly))
        return Json::Value(Json::objectValue);
    return parse(file.readAll());
}

inline Json::Value json(const char* text)
{
    return parse(QByteArray(text));
}

inline std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, value);
}

// The local copy of the class: the fixture with the members of `changes` replaced (a null
// member removes it).
inline void seed(const QString& className, const Json::Value& changes,
                 Json::Value base = Json::Value())
{
    Json::Value record = base.isNull() ? fixture(className) : base;
    for (const std::string& name : changes.getMemberNames()) {
        if (changes[name].isNull())
            record.removeMember(name);
        else
            record[name] = changes[name];
    }
    QDir().mkpath(QStringLiteral("/opt/zuvo/vital"));
    QFile file(CHIntent::metadataFilePath(className));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(compact(record)));
}

// A controller resource replaced (the console's page takes PUT and PATCH).
inline void putResource(VexaSim& sim, const QString& path, const Json::Value& body,
                        const QString& rules = QString())
{
    ASSERT_EQ(sim.control(QStringLiteral("rest.put ") + rules + path + QLatin1Char(' ') +
                          QString::fromStdString(compact(body))),
              "ok");
}

inline std::string captured(const std::function<void()>& call)
{
    ::testing::internal::CaptureStdout();
    call();
    return ::testing::internal::GetCapturedStdout();
}

// "label....: value" as the report prints it, without the line end.
inline std::string line(const char* label, const char* value)
{
    return QStringLiteral("%1: %2")
        .arg(QString::fromUtf8(label).leftJustified(40, QLatin1Char('.')),
             QString::fromUtf8(value).leftJustified(40))
        .toStdString();
}

} // namespace reporttest
