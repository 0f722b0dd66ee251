// User and group lookups by name and id: this machine's databases first, then the default
// cluster's ZIVU for what they do not know. Any thread; each may block on one ZIVU request.
#pragma once

extern "C" {

// 0 with the uid and primary gid stored where a slot is given (either may be null); -2 for an
// unknown user, and for one that ZIVU knows without a uid when a uid slot is given.
int getUserIdInternal(const char* userName, int* uid, int* gid);
// The name in a new[] array that the caller releases with delete[], or null for an unknown uid.
// A name that ZIVU gives as empty is returned empty.
char* getUsernameInternal(int uid);
// 0 with the gid stored, or -1 for an unknown group.
int getGroupIdInternal(const char* groupName, int* gid);
// As getUsernameInternal; an empty name from ZIVU counts as unknown.
char* getGroupnameInternal(int gid);

}  // extern "C"
