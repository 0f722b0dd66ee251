/*
 * Tests the cluster configuration parser by feeding it text and comparing a flat description of
 * the entries it yields. The same text goes through a file and through memory, and both must give
 * the same entries and the same calls to the option sink. The sink is registered process-wide, so
 * a RecordingSink has to be alive while entries are being pulled from the parser. Other tests
 * cover lookups after the file changes, hashing and the conversion of IPv4 text.
 */
#include "base/cluster_conf.h"

#include <gtest/gtest.h>

#include "tests/base/fake_hosts.h"

namespace vekt::fs {
namespace {

// Accepts every option but "bad=...".
class RecordingSink final : public ClusterOptionSink {
 public:
  RecordingSink() { SetClusterOptionSink(this); }
  ~RecordingSink() { SetClusterOptionSink(nullptr); }

  int ParseClusterOptions(std::string_view cluster, std::string_view option) override {
    calls.append(cluster).append(":").append(option).append(" ");
    // A refusal ends the line: after "bad=2" the option "late=3" is not reported, and cluster "a"
    // yields no entry.
    return option.starts_with("bad=") ? EINVAL : 0;
  }
  void SetClusterConfParsingDone() override { calls += "done "; }

  std::string calls;
};

// "cluster(name/address/address@port ...)" for each entry.
std::string Describe(ClusterConfParser& parser) {
  std::string text;
  while (const ClusterConfEntry* entry = parser.GetNextEntry()) {
    text.append(entry->GetClusterName()).append("(");
    for (const ZIVUHost& host : entry->GetZIVUHosts()) {
      text += host.GetHostName() != nullptr ? host.GetHostName() : "-";
      for (const IpAddr& ip : host.GetIPs()) text += "/" + ip.toString();
      text += "@" + std::to_string(host.GetPort()) + " ";
    }
    // Turns the space left by the last host into the closing bracket, so an entry needs at least
    // one host to be described properly.
    text.back() = ')';
  }
  return text;
}

std::string Repeat(int count, const std::string& text) {
  std::string all;
  while (count-- > 0) all += text;
  return all;
}

TEST(ClusterConf, ReadsTheSameFromAFileAndFromMemory) {
  SKIP_UNLESS_ISOLATED();
  // Only node1 resolves. node2 keeps its name but has just the addresses written beside it.
  ASSERT_TRUE(test::UseHostsFile("10.0.0.1 node1\n"));
  const std::string fe80 = "fe80:0000:0000:0000:0000:0000:0000:0001";
  // Port 7222 stands in where none is given, and a host with port 70000 is dropped. Only a '#' in
  // the first column starts a comment, so "  #  node1" defines a cluster named "#". A last line
  // without a newline yields no entry. Of 130 hosts 128 are kept, and of 20 addresses for one host
  // 16.
  const struct {
    std::string file, entries, calls = "done ";
  } kCases[] = {
      {"c secure=true node1:7000 node2,10.0.0.2:7001;10.0.1.2\n",
       "c(node1/10.0.0.1@7000 node2/10.0.0.2/10.0.1.2@7001)", "c:secure=true done "},
      {"#x 1.1.1.1\n\n   \n  #  node1\nlast 2.2.2.2", "#(node1/10.0.0.1@7222)"},
      {"c [fe80::1]:7000 [fe80::1] fe80::1:7001 fe80::1\n",
       "c(-/" + fe80 + "@7000 -/" + fe80 + "@7222 -/" + fe80 + "@7001 -/" + fe80 + "@7222)"},
      {"c [::1:2]\n", "c(-/::0001:0002@7222)"},
      {"c 1.1.1.1:70000 unknown x,unknown:1;;2.2.2.2\n", "c(-/2.2.2.2@7222)"},
      {"a 1.1.1.1 ok=1 bad=2 late=3\nb only=options\nc 3.3.3.3\n", "c(-/3.3.3.3@7222)",
       "a:ok=1 a:bad=2 b:only=options done "},
      {"c" + Repeat(70000, " ") + "1.1.1.1\nd 2.2.2.2\n", "c(-/1.1.1.1@7222)d(-/2.2.2.2@7222)",
       "done done "},
      {"c" + Repeat(130, " 1.1.1.1") + " x=y\n",
       "c(" + Repeat(127, "-/1.1.1.1@7222 ") + "-/1.1.1.1@7222)", "c:x=y done "},
      {"c " + Repeat(20, "unknown;1.1.1.1;") + "\n", "c(-" + Repeat(16, "/1.1.1.1") + "@7222)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file.substr(0, 60));
    test::PutFile(test::HomeDir() + "/conf/vekt-clusters.conf", c.file);
    ClusterConfParser fromFile, fromMemory(c.file.data(), c.file.size());
    for (ClusterConfParser* parser : {&fromFile, &fromMemory}) {
      // Made anew for each parser, so the calls of one do not run into those of the other.
      RecordingSink sink;
      EXPECT_EQ(Describe(*parser), c.entries);
      EXPECT_EQ(sink.calls, c.calls);
    }
  }
}

TEST(ClusterConf, LookUpsSeeTheWholeCurrentFile) {
  const std::string path = test::MakeTempDir() + "/clusters";
  test::PutFile(path, "rejected\nOne 1.1.1.1:7000\ntwo 2.2.2.2\nTWO 3.3.3.3\n");
  ClusterConfParser parser(path.c_str());
  const IpAddr one = IpAddr::FromIpv4(0x01010101);
  ASSERT_NE(parser.FindEntry("TWO"), nullptr);
  // Names match regardless of case and the first match wins, so "TWO" finds the entry spelt "two".
  EXPECT_STREQ(parser.FindEntry("TWO")->GetClusterName(), "two");
  // The default is "One", since the line "rejected" has no host and makes no entry.
  EXPECT_TRUE(parser.ClusterContainsIP(parser.GetDefaultClusterName(), &one, 7000));
  EXPECT_FALSE(parser.ClusterContainsIP("one", &one, 7222));
  EXPECT_FALSE(parser.ClusterContainsIP("two", &one, 7222));

  test::PutFile(path, "edited 1.1.1.1\n");
  EXPECT_STREQ(parser.GetDefaultClusterName(), "edited");
  EXPECT_FALSE(parser.SetNewClusterConfFile("/missing"));
  // A failed switch does not fall back on the previous file's entries.
  EXPECT_EQ(parser.GetDefaultClusterName(), nullptr);
  EXPECT_TRUE(parser.SetNewClusterConfFile(path.c_str()));
  EXPECT_EQ(Describe(parser), "edited(-/1.1.1.1@7222)");
}

TEST(ClusterConf, HashesSignedBytes) {
  // 0xe9 is 233 unsigned but -23 as a signed char, so the hash starts from -23 and then takes in
  // the rest of the line, space included.
  const uint32_t expected = (((-23 * 31 + ' ') * 31 + ':') * 31 + ':') * 31 + '1';
  EXPECT_EQ(ClusterConfParser::ParseLine("\xe9 ::1").value().GetHash(), expected);
}

TEST(ZIVUHost, TakesLooseIpv4Text) {
  uint32_t number;
  ASSERT_TRUE(ZIVUHost::ConvertIP("192.1.2.3", &number));
  ZIVUHost host;
  host.ResolveName("192.1.2.3");
  EXPECT_TRUE(host.ContainsIP(IpAddr::FromIpv4(number)));
  EXPECT_FALSE(ZIVUHost::ConvertIP("10.1.2", &number));
  // Refused text sets the number to 0 rather than leaving the earlier address in it.
  EXPECT_EQ(number, 0);
}

TEST(ClusterConf, NeverDropsAnOptionUnheard) {
  // No sink is registered here, so there is nobody to take the option and the whole line is
  // refused.
  EXPECT_FALSE(ClusterConfParser::ParseLine("c secure=true 1.1.1.1"));
}

}  // namespace
}  // namespace vekt::fs
