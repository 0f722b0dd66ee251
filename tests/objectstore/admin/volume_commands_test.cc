// The volume commands as the host-statistics service and ZIVU answer them.
#include "objectstore/volume/volume_commands.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "admin_rig.h"
#include "objectstore/volume/command_lines.h"

namespace vekt::fs {
namespace {

using namespace std::chrono_literals;

// Output that is not OK is checked at ZIVU: a volume that is there and mounted is made, one that
// is not mounted is mounted, and one that ZIVU does not know is a failure.
TEST(VolumeCommands, OutputThatIsNotOkIsCheckedAtZivu) {
  AdminRig rig;
  const auto create = [&](const char* name, const char* path, ErrorBuffer& err) {
    const zivu::AeObjectStoreProperties none;
    EXPECT_EQ(FillCreateCommandRequest(rig.argBuf, sizeof(rig.argBuf), 1, path, name, false, false,
                                       false, none),
              0);
    return rig.client->volumeCreate(rig.argBuf, sizeof(rig.argBuf), name, path, err.get());
  };

  rig.host.Script(clustermetrics::VOLUME_CREATE, "PARTIAL");  // Made all the same.
  ErrorBuffer err;
  EXPECT_EQ(create("made", "/made", err), 0);
  EXPECT_TRUE(err.untouched());
  EXPECT_TRUE(rig.host.Args(clustermetrics::VOLUME_MOUNT).empty());
  EXPECT_EQ(rig.clock.SkippedSleeps(), std::vector<std::chrono::microseconds>{2s});

  rig.host.Script(clustermetrics::VOLUME_CREATE, "ERROR");
  EXPECT_EQ(create("unknown", "/unknown", err), ENOENT);
  EXPECT_EQ(err.text(), "Volume lookup failed in client 2");

  // There, but not mounted: the mount line replaces the create line in the caller's buffer.
  rig.cluster.CreateVolume("unmounted");
  rig.host.Script(clustermetrics::VOLUME_CREATE, "ERROR");
  EXPECT_EQ(create("unmounted", "/nowhere", err), -1);
  EXPECT_EQ(err.text(), "Volume mount failed in hoststats");
  EXPECT_EQ(rig.host.Args(clustermetrics::VOLUME_MOUNT),
            std::vector<std::string>{"-name unmounted -path /nowhere -json"});
  EXPECT_STREQ(rig.argBuf, "-name unmounted -path /nowhere -json");

  rig.host.Refuse(EPERM);
  EXPECT_EQ(create("refused", "/refused", err), -1);
  EXPECT_EQ(err.text(), "hoststats failed to create volume");
  EXPECT_EQ(rig.client->removeVolume("made", rig.argBuf, sizeof(rig.argBuf), err.get()), -1);
  EXPECT_EQ(err.text(), "hoststats failed to remove volume");
  rig.host.Refuse(0);
  rig.host.Script(clustermetrics::VOLUME_REMOVE, "PARTIAL");
  EXPECT_EQ(rig.client->removeVolume("made", rig.argBuf, sizeof(rig.argBuf), err.get()), -2);
  EXPECT_EQ(err.text(), "Volume remove failed in hoststats");
  const size_t sent = rig.host.Commands().size();
  EXPECT_EQ(rig.client->removeVolume("-made", rig.argBuf, sizeof(rig.argBuf), err.get()), EINVAL);
  EXPECT_EQ(rig.host.Commands().size(), sent);
}

// The stand-in service takes nothing but the options of its command, each once and with a value,
// so that an option slipped into a value would show.
TEST(VolumeCommands, TheServiceTakesOnlyTheOptionsOfItsCommand) {
  AdminRig rig;
  for (const char* args : {"-name a -force true -path /a -json", "-name a -path /a -name b -json",
                           "-name a -path /a", "-name -path /a -json"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(getExecCmdStatus(rig.client->executeCommand(clustermetrics::VOLUME_CREATE, args)),
              ExecCmdStatus::Error);
  }
  EXPECT_FALSE(rig.cluster.Exists("/a"));
  EXPECT_EQ(getExecCmdStatus(rig.client->executeCommand(clustermetrics::VOLUME_CREATE,
                                                        "-name a -path /a -json")),
            ExecCmdStatus::Success);
  EXPECT_TRUE(rig.cluster.Exists("/a"));
}

// A volume's event table lies below its tier's meta volume, which ZIVU must name.
TEST(VolumeCommands, AnEventTableNeedsTheVolumesTierAndItsMetaPath) {
  AdminRig rig;
  rig.cluster.CreateVolume("plain", "/plain");
  ErrorBuffer err;
  EXPECT_EQ(rig.client->createCorraEventDB("plain", err.get()), EINVAL);
  EXPECT_EQ(err.text(), "Volume plain has no tierId");

  minicluster::VolumeTierRecord tier;
  tier.set_tierid(9);
  rig.cluster.CreateVolume("pathless", "/pathless");
  rig.cluster.SetVolumeTier("pathless", tier);
  EXPECT_EQ(rig.client->getTierMetaMountPath(9, err.get()), "");
  EXPECT_EQ(err.text(), "Tier 9 has no metaVolumePath");
  EXPECT_EQ(rig.client->createCorraEventDB("pathless", err.get()), EINVAL);

  // A tier that ZIVU does not know is an answer, given after one exchange.
  rig.cluster.ClearCalls();
  EXPECT_EQ(rig.client->getTierMetaMountPath(12, err.get()), "");
  EXPECT_EQ(err.text(), "TierLookupProc failed for tierId 12, err 2");
  EXPECT_EQ(rig.cluster.Count(zivu::TierLookupProc), 1u);

  tier.set_tierid(10);
  tier.set_metavolumepath("/" + std::string(4090, 't'));
  rig.cluster.CreateVolume("long", "/long");
  const uint32_t id = rig.cluster.SetVolumeTier("long", tier);
  EXPECT_EQ(rig.client->createCorraEventDB("long", err.get()), EINVAL);
  EXPECT_EQ(err.text(),
            "createCorraEventDB: path length exceeded for volumeId " + std::to_string(id));
  EXPECT_EQ(rig.cluster.Count(TableCreateProc), 0u);

  // Made once, then found whole.
  tier.set_tierid(11);
  tier.set_metavolumepath("/tiers/11");
  rig.cluster.CreateVolume("tiered", "/tiered");
  const uint32_t tiered = rig.cluster.SetVolumeTier("tiered", tier);
  ASSERT_EQ(rig.client->createCorraEventDB("tiered", err.get()), 0) << err.text();
  ASSERT_EQ(rig.client->createCorraEventDB("tiered", err.get()), 0) << err.text();
  EXPECT_EQ(rig.cluster.List("/tiers/11/" + std::to_string(tiered)),
            std::vector<std::string>{"fidevent.db"});
}

}  // namespace
}  // namespace vekt::fs
