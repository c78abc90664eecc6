// The inventory part of the status report over a seeded system-inventory copy: headers, the
// two modes, the split by type and the failed dependencies, as the operator reads them.
#include "report.h"

#include "reporttestsupport.h"

using namespace reporttest;
using servicetest::countInLog;

namespace
{

// Seeds a local copy of the system inventory, has CReport read and print it, and compares what
// reached standard output with the expected text. SetUp prepares the simulator and the agent's
// namespaces and turns direct deploy off. After that, inventory() replaces the seeded copy, runs
// readSystemInventory, and calls printInventoryReport only if something was found. The tests share
// the settings copy on disk, so a DirectDeploy value seeded in the middle of a test holds for the
// later calls until it is seeded again.
class ReportInventoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(sim);
        // A fatal assertion here ends SetUp, and the test body is then not run.
        ASSERT_EQ(agent.facade.initNamespaces(false), 0);
        seed("CZUVOSettingsData", json(R"({"DirectDeploy":false})"));
    }
    // The report of the inventory alone, in the mode.
    std::string inventory(const char* record, int mode, bool* reported = nullptr)
    {
        // The empty object as base keeps seed() from loading the fixture, so the report sees just
        // the members named in the record. A null base would mix in the fixture's members.
        seed("CSystemInventory", json(record), Json::Value(Json::objectValue));
        return captured([&] {
            CReport r(&agent.facade, QString(), false);
            // Reading comes first because its result decides whether there is anything to print;
            // on false the captured text stays empty.
            const bool any = r.readSystemInventory(mode);
            if (reported)
                *reported = any;
            if (any)
                r.printInventoryReport(mode);
        });
    }

    // Declared before the agent, so it is built first and destroyed last.
    VexaSim sim;
    Agent agent;
};

// The three records take different paths: "Driver" and the lower-case "firmware" each land in a
// section, while "BIOS" fits neither. ComponentCount is therefore 3 although two components are
// printed.
const char* const kComponents = R"({
    "IsInstallerSuccess": true, "NodeStatus": "Updated", "HasFailedDependencies": true,
    "HasOmittedComponents": false, "RebootRequiredAfterDeploy": true, "ComponentCount": 3,
    "SoftwareAndDriverComponentCount": 1, "FirmwareComponentCount": 1,
    "ComponentInventory": [
        {"ComponentFileName": "drv.vib", "ComponentName": "Net driver", "ComponentType": "Driver",
         "DeploymentResult": "Success", "InstalledVersion": "2.0", "PreviousInstalledVersion": "1.0",
         "VersionInBaseline": "2.0", "RebootRequired": "Yes"},
        {"ComponentFileName": "fw.fwpkg", "ComponentName": "NIC firmware", "ComponentType": "firmware",
         "InstalledVersion": "7.1", "VersionInBaseline": ""},
        {"ComponentFileName": "bios.bin", "ComponentName": "System BIOS", "ComponentType": "BIOS"}],
    "FailedDependencyComponents": [
        {"ComponentFileName": "app.vib", "ComponentName": "Agent", "VersionInBaseline": "3.1",
         "ReasonForFailedDependency": "libfoo, libbar"}]})";

} // namespace

TEST_F(ReportInventoryTest, DeploymentResultsSplitByType)
{
    const std::string out = inventory(kComponents, 1);
    // The order of lines is part of the check, and numbering restarts at 1 in each section. In the
    // firmware record the absent DeploymentResult still gives a line with an empty value, while
    // the empty VersionInBaseline gives no line. The reason "libfoo, libbar" is cut at the comma
    // alone, so the second piece keeps its leading blank.
    const std::string expected =
        "\n--------------------\n[ INVENTORY REPORT ]\n--------------------\n\n" +
        line("ComponentCount", "3") + "\n" + line("HasFailedDependencies", "Yes") + "\n" +
        line("HasOmittedComponents", "No") + "\n" + line("IsInstallerSuccess", "Yes") + "\n" +
        line("NodeStatus", "Updated") + "\n" + line("RebootRequiredAfterDeploy", "Yes") + "\n" +
        line("SoftwareAndDriverComponentCount", "1") + "\n" + line("FirmwareComponentCount", "1") +
        "\n" + "\nSOFTWARE AND DRIVER COMPONENTS\n" + "\nComponent 1)\n\n" +
        line("ComponentFileName", "drv.vib") + "\n" + line("ComponentName", "Net driver") + "\n" +
        line("DeploymentResult", "Success") + "\n" + line("InstalledVersion", "2.0") + "\n" +
        line("PreviousInstalledVersion", "1.0") + "\n" + line("VersionInBaseline", "2.0") + "\n" +
        line("RebootRequired", "Yes") + "\n" + "\nFIRMWARE COMPONENTS\n" + "\nComponent 1)\n\n" +
        line("ComponentFileName", "fw.fwpkg") + "\n" + line("ComponentName", "NIC firmware") +
        "\n" + line("DeploymentResult", "") + "\n" + line("InstalledVersion", "7.1") + "\n" +
        line("PreviousInstalledVersion", "") + "\n" + line("RebootRequired", "") + "\n" +
        "\nFAILED DEPENDENCY COMPONENTS\n\n" + "Component 1)\n\n" +
        line("ComponentFileName", "app.vib") + "\n" + line("ComponentName", "Agent") + "\n" +
        line("VersionInBaseline", "3.1") + "\n" +
        line("ReasonForFailedDependency",
             "Following components or libraries are not installed on the system") +
        "\n" + line("                              ", "libfoo") + "\n" +
        line("                              ", " libbar") + "\n";
    // The padding counts too: line() fills "NodeStatus" with 30 dots to 40 characters and
    // "Updated" with 33 blanks, so trailing blanks must match.
    EXPECT_EQ(out, expected);
    // The unprinted component must leave exactly one trace in the log.
    EXPECT_EQ(countInLog("Component bios.bin is not Software or Driver or Firmware"), 1);
}

TEST_F(ReportInventoryTest, StagingResultsLeaveTheDeploymentFieldsOut)
{
    // The same record as in the deployment test, so that only the mode differs.
    const std::string out = inventory(kComponents, 0);
    for (const char* absent :
         {"IsInstallerSuccess", "NodeStatus", "DeploymentResult", "PreviousInstalledVersion"})
        EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
    // Shows that the component itself was printed; without this the absence checks would also pass
    // on empty output.
    EXPECT_NE(out.find(line("InstalledVersion", "2.0")), std::string::npos);
}

TEST_F(ReportInventoryTest, EdgeCases)
{
    const std::string stagingHeader =
        "\n-----------------------------------------------------------------------\n"
        "[ INVENTORY REPORT ] <The report is based on the staging results alone>\n"
        "-----------------------------------------------------------------------\n\n";
    // Overwritten by each call that is given its address.
    bool reported = false;

    // ComponentCount 0: the header and its line, nothing more.
    EXPECT_EQ(inventory(R"({"ComponentCount":0, "HasFailedDependencies":true,
        "FailedDependencyComponents":[{"ComponentFileName":"a"}]})",
                        0, &reported),
              stagingHeader + line("ComponentCount", "0") + "\n" +
                  line("HasFailedDependencies", "Yes") + "\n");

    // Nothing examined is present: no report at all.
    EXPECT_EQ(inventory(R"({"Other":1})", 1, &reported), "");
    // The first call printed a report and so left this true; false here must come from the second
    // call.
    EXPECT_FALSE(reported);
    EXPECT_GE(countInLog("Field ComponentCount does not exist in CSystemInventory namespace"), 1);

    // A flag alone is something to report.
    EXPECT_EQ(inventory(R"({"RebootRequiredAfterDeploy":false})", 0, &reported),
              stagingHeader + line("RebootRequiredAfterDeploy", "No") + "\n");

    // Direct deploy: one list of what each record has, no count lines.
    seed("CZUVOSettingsData", json(R"({"DirectDeploy":true})"));
    // Mode 1 is asked for, yet the staging header is expected. The record needs no ComponentType
    // in this list, and members it lacks get no line, unlike in the split lists.
    EXPECT_EQ(inventory(R"({"ComponentCount":1, "SoftwareAndDriverComponentCount":1,
        "ComponentInventory":[{"ComponentFileName":"x.vib","RebootRequired":"No"}]})",
                        1),
              stagingHeader + line("ComponentCount", "1") + "\n" + "\nComponents\n" +
                  "\nComponent 1)\n\n" + line("ComponentFileName", "x.vib") + "\n" +
                  line("RebootRequired", "No") + "\n");

    // A list whose count is 0 is not printed; an empty reason gives one empty line.
    seed("CZUVOSettingsData", json(R"({"DirectDeploy":false})"));
    // The firmware count contradicts the list on purpose: the count of 0 decides, not the one
    // firmware record present.
    const std::string out = inventory(R"({"ComponentCount":1, "FirmwareComponentCount":0,
        "HasFailedDependencies":true,
        "ComponentInventory":[{"ComponentFileName":"f","ComponentType":"Firmware"}],
        "FailedDependencyComponents":[{"ReasonForFailedDependency":""}]})",
                                      0);
    // The search is case-sensitive, so the FirmwareComponentCount line does not match the section
    // title.
    EXPECT_EQ(out.find("FIRMWARE COMPONENTS"), std::string::npos) << out;
    EXPECT_NE(out.find(line("FirmwareComponentCount", "0")), std::string::npos) << out;
    // The reason follows the component number directly, so the members missing from this record
    // leave no empty lines here.
    EXPECT_NE(out.find("\nFAILED DEPENDENCY COMPONENTS\n\nComponent 1)\n\n" +
                       line("ReasonForFailedDependency",
                            "Following components or libraries are not installed on the system") +
                       "\n" + line("                              ", "") + "\n"),
              std::string::npos)
        << out;
}
