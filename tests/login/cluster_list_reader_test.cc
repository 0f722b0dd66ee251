#include "login/cluster_list_reader.h"

#include <gmock/gmock.h>

#include "base/cluster_conf.h"
#include "tests/support/sandbox/sandbox.h"

namespace {

using vekt::fs::IpAddr;

// A host as "name|address,address|port".
std::string Describe(const ZIVUHost& host) {
  std::string text = host.GetHostName() ? host.GetHostName() : "";
  text += "|";
  for (const IpAddr& ip : host.GetIPs()) text += ip.toString() + ",";
  return text + "|" + std::to_string(host.GetPort());
}

std::vector<std::string> Read(std::string text) {
  ClusterConfParser parser(text.data(), static_cast<int>(text.size()));
  std::vector<std::string> entries;
  while (const ClusterConfEntry* entry = parser.GetNextEntry()) {
    std::string line = entry->GetClusterName();
    for (const ZIVUHost& host : entry->GetZIVUHosts()) line += " " + Describe(host);
    entries.push_back(line);
  }
  return entries;
}

TEST(ClusterListReader, ReadsClustersAndTheirNodes) {
  const struct {
    const char* text;
    std::vector<std::string> entries;
  } kCases[] = {
      {"c1 secure=true 10.0.0.1:7222 10.0.0.2\n", {"c1 |10.0.0.1,|7222 |10.0.0.2,|7222"}},
      {"c1 node1,10.0.0.5:7443\n", {"c1 node1|10.0.0.5,|7443"}},
      {"c1 10.0.0.1;10.0.0.2:7000\n", {"c1 |10.0.0.1,10.0.0.2,|7000"}},
      {"c1 [fe80::1]:7222\n", {"c1 |fe80:0000:0000:0000:0000:0000:0000:0001,|7222"}},
      {"c1\t10.0.0.1\n", {}},  // A tab is no separator.
      {"c1   \t 10.0.0.1\n", {"c1 |10.0.0.1,|7222"}},
      {"c1\n\n# c2 10.0.0.2\nc3 10.0.0.3\n", {"c3 |10.0.0.3,|7222"}},
      {"c1 10.0.0.1\nc2 10.0.0.2", {"c1 |10.0.0.1,|7222"}},  // No newline, no line.
      {"c1 a=b c=d\n", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Read(c.text), c.entries);
  }
  EXPECT_EQ(Read("c1 " + std::string(10000, ' ') + "10.0.0.1\n"),
            std::vector<std::string>{"c1 |10.0.0.1,|7222"});
}

TEST(ClusterListReader, FindsClustersAndAddresses) {
  const std::string path = vekt::test::MakeTempDir() + "/clusters.conf";
  vekt::test::PutFile(path, "c1 10.0.0.1 10.0.0.2:7443\nc2 10.0.0.3\n");
  ClusterConfParser parser(path.c_str());
  EXPECT_STREQ(parser.GetDefaultClusterName(), "c1");
  ASSERT_NE(parser.FindEntry("C2"), nullptr);
  EXPECT_STREQ(parser.FindEntry("C2")->GetClusterName(), "c2");
  EXPECT_EQ(parser.GetNextEntry(), nullptr);  // After the entry found.

  IpAddr ip;
  ASSERT_TRUE(ip.parseString("10.0.0.2", true));
  EXPECT_TRUE(parser.ClusterContainsIP("c1", &ip, 7443));
  EXPECT_FALSE(parser.ClusterContainsIP("c1", &ip, 7222));
  EXPECT_FALSE(parser.ClusterContainsIP("c3", &ip, 7443));

  ClusterConfParser missing((path + ".missing").c_str());
  EXPECT_EQ(missing.GetNextEntry(), nullptr);
  EXPECT_EQ(missing.GetDefaultClusterName(), nullptr);
}

TEST(ClusterListReader, ConvertsDottedAddresses) {
  uint32_t address = 1;
  EXPECT_TRUE(ConvertIP("10.1.2.3", &address));
  EXPECT_EQ(address, 0x0a010203u);
  char text[16];
  reverseip(text, address);
  EXPECT_STREQ(text, "10.1.2.3");
  EXPECT_FALSE(ConvertIP("10.1.2", &address));
  EXPECT_EQ(address, 0u);
}

}  // namespace
