/*
 * Loads role libraries that offer different sets of functions, and one that does not exist,
 * through RoleResolver. Each case checks the membership answers, the message on stderr and that
 * the library is gone afterwards.
 */
#include "security/ace/role_resolver.h"

#include <dlfcn.h>
#include <gmock/gmock.h>

#include "tests/support/sandbox/paths.h"

namespace vekt::fs {
namespace {

TEST(RoleResolver, UsesWhatALibraryOffersAndAlwaysUnloadsIt) {
  const struct {
    const char* library;
    bool member, present;
    const char* message;
  } kCases[] = {
      {"roles_stub_4", true, true, "cleaned staff"},
      {"roles_stub_2", true, false, "does not export 'validateRolePresence' function"},
      {"roles_stub_1", false, false, "Will try to load default role library instead"},
      {"absent", false, false, "All roles in permission expressions will evaluate as false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.library);
    const std::string path = test::BuildDir() + "/lib/lib" + c.library + ".so";
    testing::internal::CaptureStderr();
    {
      // Lives in its own block, because the cleanup message and the unloading are checked after
      // its destructor.
      RoleResolver resolver(path.c_str());
      const char* roles[] = {"other", "staff"};
      // Both start as true, so the false results show that the resolver clears the array.
      bool isMember[] = {true, true};
      resolver.GetSecurityMembership(7, roles, 2, isMember);
      EXPECT_THAT(isMember, testing::ElementsAre(false, c.member));
      EXPECT_EQ(resolver.ValidateRolePresence("staff"), c.present);
      EXPECT_FALSE(resolver.ValidateRolePresence("other"));
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.message));
    // RTLD_NOLOAD gives a handle only to a library that is still loaded, so null means it was
    // released.
    EXPECT_EQ(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
  }
}

}  // namespace
}  // namespace vekt::fs
