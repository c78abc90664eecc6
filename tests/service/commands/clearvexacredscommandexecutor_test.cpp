// CLEARVEXACREDS and CLEARCERTIFICATE in-process: the one state rule for both, and a host
// without any stored record (the program's start-up writes a default one, so only here).
#include "clearvexacredscommandexecutor.h"

#include "deletecertificatecommandexecutor.h"
#include "metadata/metadatatestsupport.h"
#include "recordclasses.h"
#include "servicecommandtestsupport.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace metadatatest;
using servicecommandtest::Output;
using servicecommandtest::run;

TEST(ClearVEXACredsCommandExecutor, RequestsInProgressKeepTheStoredMaterial)
{
    // Three spellings of case, so the comparison has to ignore it.
    for (const char* s : {"Staging", "installing", "ACTIVATING"})
        EXPECT_TRUE(CClearVEXACredsCommandExecutor::isRequestInProgress(s)) << s;
    // The word has to match as a whole: Staged is not Staging, and InstallFailed does not count
    // although it begins like Installing. An empty state is no request in progress.
    for (const char* s : {"", "Staged", "Idle", "Pending", "Scheduling", "InstallFailed"})
        EXPECT_FALSE(CClearVEXACredsCommandExecutor::isRequestInProgress(s)) << s;
}

TEST(ClearVEXACredsCommandExecutor, WithoutARecordNothingIsRemoved)
{
    cryptotest::startLogging();
    kvrtest::prepareAgent();
    registerRecordClasses();
    Agent agent;
    const QString record = CHIntent::metadataFilePath("CZUVOVexaDetails");
    // The precondition of the whole test: with a record present both commands would have something
    // to remove, and the expected refusals would not hold.
    ASSERT_FALSE(QFileInfo::exists(record));

    CClearVEXACredsCommandExecutor creds(false, false, &agent.facade);
    Output out = run(creds);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.printed, "Unable to remove Vexa credentials from database.\n");
    CDeleteCertificateCommandExecutor certificate(false, false, &agent.facade, &agent.adapter);
    out = run(certificate);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.printed, "Unable to remove Vexa certificate details from database.\n");
    // A failed removal must not leave a new, empty record behind either.
    EXPECT_FALSE(QFileInfo::exists(record));
}
