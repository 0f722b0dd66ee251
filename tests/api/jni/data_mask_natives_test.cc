// The data-mask natives building their Java objects, run in a real virtual machine whose class of
// masks has every member.

#include <gtest/gtest.h>

#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

// The seven masks in their order, each with its id, name, description and the names of the field
// types it applies to in type order; one mask by its exact name; none for another case or none.
TEST(JavaNativesDataMasks, TheCatalogueAsJavaObjects) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"masks", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()},
              {}, JNI_MASKS_JAR);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";
  const std::string date =
      "7 | vkddm_date | Shows only the year portion of the date and will default everything else "
      "to Jan 1 and 00:00:00 | Date,Timestamp,Array";
  EXPECT_EQ(
      Marked(result.output),
      "all 7 -5\n"
      "1 | vkddm_redact | Replaces all alpha chars with X and numeric chars with 0 | "
      "Boolean,String,Byte,Short,Int,Long,Float,Double,Date,Time,Timestamp,Binary,Array\n"
      "2 | vkddm_last4 | Show only last 4 characters. Replaces all others with 'x' | "
      "String,Array\n"
      "3 | vkddm_first4 | Show only first 4 characters. Replaces all others with 'x' | "
      "String,Array\n"
      "4 | vkddm_first6last4 | Show only first 6 and last 4 chars. Replaces others with 'x' | "
      "String,Array\n"
      "5 | vkddm_email | Shows first and last 2 chars of username and part of domain | "
      "String,Array\n"
      "6 | vkddm_hash | Show the hash of the data | String,Array\n" +
          date + "\none " + date +
          " / -5\n"
          "one null / 2\n"
          "one null / 2\n")
      << result.output;
}

}  // namespace
}  // namespace vekt::fs
