// The update manager's run files under its log directory: the install details a deploy's
// results are taken from, and the execution details read for the tool's error code and by the
// progress watcher. The first byte picks the reader; the rest is the file.
#include "kormgranularupdate.h"
#include "wzkormadapter.h"
#include "wzkormmetadata.h"

namespace
{

// The agent's state as the readers ask it: direct deploy on or off, nothing stored.
class Metadata : public CWZKORMMetadata
{
public:
    bool direct = false;
    QString getString(const QString&, const QString&) override { return QString(); }
    bool getBool(const QString&, const QString&) override { return direct; }
    HSharedPtr getHIntent(const QString&, const QString&) override { return HSharedPtr(); }
    void getCredentials(QString&, QString&) override {}
    int checkTPMModule() override { return 1; }
    int getSecurityState(QString&) override { return 1; }
    int addAdditionalMessageID(const QString&, const QString&, bool) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const HSharedPtr details = CHIntent::fromXmlFileBytes(
        QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1)));
    const QString path = QStringLiteral("/var/log/korm/localhost/KORM_InstallDetails.xml");
    Metadata metadata;
    metadata.direct = data[0] & 0x40;
    switch (data[0] % 3) {
    case 0: {
        CWZKORMAdapter adapter(QString(), QString(), &metadata, false, true);
        // A staged inventory to merge into.
        HSharedPtr staged(new CHIntent());
        staged->setString(QStringLiteral("ComponentFileName"), QStringLiteral("bios.zip"));
        CHIntent inventory;
        inventory.setHIntentList(QStringLiteral("ComponentInventory"), {staged});
        adapter.updateDeployResults(details, path, inventory);
        adapter.updateActivationResults(inventory, data[0] & 0x20);
        break;
    }
    case 1:
        (void)CWZKORMAdapter::readExecutionDetailsErrors(details, path);
        break;
    default: {
        CKormGranularUpdate watcher({}, &metadata);
        watcher.readStatus(details);
        // The same file read again relays nothing new.
        watcher.readStatus(details);
        break;
    }
    }
    return 0;
}
