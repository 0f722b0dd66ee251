/* A role library in which user 7 holds the only role, "staff". */

#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

static char role[] = "staff";

/* The caller passes this pointer back as `map`. It points to static storage, so cleanup has
   nothing to free. */
void* getRoleMapInstance(void) { return role; }

#if ENTRY_POINTS >= 2
void getSecurityMembership(void* map, uid_t uid, const char** roles, int count, bool* isMember) {
  for (int i = 0; i < count; ++i) {
    /* Sets entries but does not clear them, so the caller must begin with false. */
    if (uid == 7 && strcmp(roles[i], map) == 0) isMember[i] = true;
  }
}
#endif

#if ENTRY_POINTS >= 4
bool validateRolePresence(void* map, const char* name) { return strcmp(name, map) == 0; }
void cleanup(void* map) { fprintf(stderr, "cleaned %s", (char*)map); }
#endif
