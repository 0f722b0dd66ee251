/*
 * Checks how start-up parameters, environment variables, a site XML file and table mapping rules
 * become client settings, mostly with values just inside or outside a limit. ApplyInitParams
 * writes the global g_settings, so a test reads back what its latest call left there. The XML goes
 * through two steps: ReadSiteProperties turns the file into a list, then each property is offered
 * to both SiteSettings and VekClientInitParams. The path test writes and removes real files,
 * because the answer depends on which of them exist.
 */
#include "cluster/settings/settings.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "cluster/settings/config_paths.h"
#include "cluster/settings/site_settings.h"
#include "cluster/settings/table_mapping_rules.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// 4096 MB is 2^32 bytes, one more than a uint32_t holds, so both sizes stop at UINT32_MAX, while
// the put threshold is 64 bits wide and takes 8 GB whole. A tablet limit of 65 KB gives 66560 /
// 128 = 520; by that ratio 64 KB would give 512, but it yields 4099.
TEST(Settings, LargeSizesSaturateAndTheLruFitsTheCache) {
  VekClientInitParams params;
  params.dbTableCacheMaxSizeMB = params.blQueueSizeMB = 4096;
  params.dbTableCacheMaxLruSizeMB = 5000;
  params.dbPutThresholdMB = 8192;
  params.tabletLruLimitKB = 64;
  ApplyInitParams(params);
  EXPECT_EQ(g_settings.tableCacheMaxSize, UINT32_MAX);
  EXPECT_EQ(g_settings.blQueueSize, UINT32_MAX);
  EXPECT_EQ(g_settings.putBufferMemoryThreshold, uint64_t{8} << 30);
  EXPECT_EQ(g_settings.tabletLruLimit, 4099);

  // The LRU size of 5000 MB is still set from above, so a 10 MB cache has to cut it down to its
  // own size.
  params.dbTableCacheMaxSizeMB = 10;
  params.tabletLruLimitKB = 65;
  ApplyInitParams(params);
  EXPECT_EQ(g_settings.tableCacheMaxLruSize, 10u << 20);
  EXPECT_EQ(g_settings.tabletLruLimit, 520);
}

// 2559 pages are refused and the caller's 3000 stay, while 2560 are taken. The share is a
// percentage of the pages before the large pool is added: 50 gives 1280, and 101 gives 0. The
// additional memory is in bytes, so 33554432 / 8192 = 4096 pages, while 1048576 would make 128 and
// is raised to 2048.
TEST(Settings, TheEnvironmentAmendsThePagePools) {
  const struct {
    const char *pages, *share, *additional;
    PagePoolSizes expected;
  } kCases[] = {
      {"2559", "101", "1048576", {3000 + 2048, 0, 2048}},
      {"2560", "50", "33554432", {2560 + 4096, 1280, 4096}},
      {"-1", "-1", "-1", {3000 + 2048, 0, 2048}},
  };
  for (const auto& c : kCases) {
    setenv("VEKT_CLIENT_SHMEM", c.pages, 1);
    setenv("VEKT_CLIENT_RASHARE", c.share, 1);
    setenv("VEKT_CLIENT_ADDITIONAL_SHMEM", c.additional, 1);
    const PagePoolSizes sizes = getEnvShMemVariables(3000);
    EXPECT_EQ(std::tie(sizes.total, sizes.readAhead, sizes.large),
              std::tie(c.expected.total, c.expected.readAhead, c.expected.large));
  }
}

TEST(SiteSettings, KeysRespectTheirBoundsAndPrecedence) {
  std::string xml = "<configuration><property><value>nameless</value></property>";
  const char* const kProperties[][2] = {{"FS.VEKT.BLOCK.SIZE", "\n  64m\n"},
                                        {"dfs.block.size", "128"},
                                        {"dfs.umask", "7"},
                                        {"dfs.umaskmode", "022"},
                                        {"fs.vekt.fuseshard.chunksize", "268435457"},
                                        {"fs.vekt.hardmount", "FALSE"},
                                        {"fs.vekt.rpc.timeout", "29"},
                                        {"fs.vekt.pool.batch.size", "5000"},
                                        {"fs.vekt.write.idleflush.timeout", "0"},
                                        {"fs.vekt.high.memory.threshold.percent.to.die", ""},
                                        {"hbase.table.namespace.mappings", "*:/t"}};
  for (const auto& [key, value] : kProperties) {
    xml += std::string("<property><name>") + key + "</name><value>" + value + "</value></property>";
  }
  const std::string path = test::MakeTempDir() + "/site.xml";
  test::PutFile(path, xml + "</configuration>");

  SiteSettings site;
  VekClientInitParams params;
  std::vector<SiteProperty> properties;
  ASSERT_EQ(ReadSiteProperties(path, &properties), 0);
  for (const SiteProperty& property : properties) {
    site.Apply(property);
    ApplySiteProperty(property, &params);
  }
  // FS.VEKT.BLOCK.SIZE wins although dfs.block.size comes later in the file, and it matches in
  // upper case with its line breaks dropped.
  EXPECT_EQ(site.chunkSize, 64u);
  EXPECT_EQ(site.globalUmask, 22);
  EXPECT_EQ(site.fuseChunkSize, 2u << 20);
  EXPECT_EQ(site.tableMappingRules->getTablePath("a"), "/t/a");
  EXPECT_FALSE(params.hardMount);
  EXPECT_EQ(params.rpcTimeoutSec, 0);
  EXPECT_EQ(params.maxThreadPoolBatchSize, 1024);
  EXPECT_FALSE(params.idleFlusherEnabled);
  EXPECT_EQ(params.highMemoryThresholdPercentageToDie, 20u);

  // An unclosed element is named, with the parser's line and message, and nothing applies.
  test::PutFile(path, xml);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadSiteProperties(path, &properties), EINVAL);
  // The vector still held the properties of the first read, so a failed read has to clear it.
  EXPECT_TRUE(properties.empty());
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::AllOf(testing::HasSubstr(path + " cannot be read"),
                             testing::HasSubstr("line 1: Error=XML_ERROR")));
  // An empty or missing file only sets nothing.
  test::PutFile(path, "");
  EXPECT_EQ(ReadSiteProperties(path, &properties), 0);
  std::filesystem::remove(path);
  EXPECT_EQ(ReadSiteProperties(path, &properties), 0);
  EXPECT_TRUE(properties.empty());
}

// Whitespace is dropped even inside the version, so " 3.3 .6" leads to hadoop-3.3.6. That path is
// returned only once its core-site.xml exists; until then the answer is the one under 3.3.4.
TEST(ConfigPaths, TheInstalledHadoopVersionComesFirst) {
  const std::string hadoop = test::HomeDir() + "/hadoop";
  const std::string newer = hadoop + "/hadoop-3.3.6/etc/hadoop/core-site.xml";
  test::PutFile(hadoop + "/hadoopversion", " 3.3 .6\n");
  EXPECT_EQ(GetCoreSiteXmlPath(nullptr), hadoop + "/hadoop-3.3.4/etc/hadoop/core-site.xml");
  test::PutFile(newer, "");
  EXPECT_EQ(GetCoreSiteXmlPath(nullptr), newer);
  // A path given by the caller is looked up under the home directory first, and comes back
  // unchanged when nothing is there, as /missing.xml does below.
  EXPECT_EQ(GetCoreSiteXmlPath("/hadoop/hadoopversion"), hadoop + "/hadoopversion");

  std::filesystem::remove_all(hadoop);
  EXPECT_EQ(GetCoreSiteXmlPath(nullptr), std::nullopt);
  EXPECT_EQ(GetCoreSiteXmlPath("/missing.xml"), "/missing.xml");
}

TEST(TableMappingRules, MapNamesAndDropBadRules) {
  // The later of two * rules holds, but among other patterns the first match does, so t.* beats
  // the exact name tab. A path ending in a slash gets the table name appended, while /apps/one is
  // the whole answer for t1. Patterns match anywhere in a name unless anchored: ab finds xaby,
  // ^ab$ does not.
  const struct {
    const char *rules, *table;
    std::optional<std::string> path;
  } kCases[] = {
      {"*:/old,*:/tables/", "t1", "/tables/t1"},
      {"t1:/apps/one,*:/tables", "t1", "/apps/one"},
      {"t.*:/a/,tab:/b/", "tab", "/a/tab"},
      {"^ab$:/x/", "xaby", std::nullopt},
      {"(:/broken/,nopath,*,a:b:c,,ab:/x/", "xaby", "/x/xaby"},
      {"", "t", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(VektTableMappingRules(c.rules).getTablePath(c.table), c.path) << c.rules;
  }
}

}  // namespace
}  // namespace vekt::fs
