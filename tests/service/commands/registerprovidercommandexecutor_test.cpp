// The provider registration executor against the controller stand-in: forced each time, one
// agent provider with its pages, registries and schemas; no schema files, no registration.
#include "registerprovidercommandexecutor.h"

#include "metadata/metadatatestsupport.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace metadatatest;
using servicetest::countInLog;

TEST(RegisterProviderCommandExecutor, RegistersAgainEachTime)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    for (int i = 0; i < 2; ++i) {
        const int from = requestCount();
        CRegisterProviderCommandExecutor provider(false, false, &agent.facade);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(provider.execute(), 0) << i;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << i;
        EXPECT_EQ(registrations(from), 1) << i;
    }
    EXPECT_EQ(countInLog("Performing provider registration"), 2);
    // One agent provider, whatever the number of registrations.
    const Json::Value providers = resource(sim, "/redfish/v1/Providers/");
    int agentProviders = 0;
    for (const Json::Value& m : providers["Members"])
        agentProviders += m["@odata.id"].asString().find("ZUVO-PROVIDER") != std::string::npos;
    EXPECT_EQ(agentProviders, 1) << providers.toStyledString();
    EXPECT_FALSE(resource(sim, kProvider).isNull());
    for (const QString& page : {kRoot, kSettings, kInventory, kTaskSettings})
        EXPECT_FALSE(resource(sim, page).isNull()) << page.toStdString();
    const QString pages = sim.control("kvr.pages");
    EXPECT_NE(pages, "none");
    EXPECT_TRUE(countRequests(0, "PUT", agent.adapter.registryLinkEn()) > 0 ||
                countRequests(0, "POST", agent.adapter.registryLinkEn()) > 0)
        << requestsFrom(0).join('\n').toStdString();
    EXPECT_TRUE(countRequests(0, "PUT", agent.adapter.schemaLinkEn(0)) > 0 ||
                countRequests(0, "POST", agent.adapter.schemaLinkEn(0)) > 0)
        << requestsFrom(0).join('\n').toStdString();
}

TEST(RegisterProviderCommandExecutor, WithoutSchemaFilesNothingIsRegistered)
{
    VexaSim sim;
    START_KVR(sim);
    // No local tool record and no data files.
    QDir(kDataDir).removeRecursively();
    Agent agent;
    CRegisterProviderCommandExecutor provider(false, false, &agent.facade);
    EXPECT_EQ(provider.execute(), 1);
    EXPECT_EQ(registrations(0), 0);
}
