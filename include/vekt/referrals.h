/* How an NFS gateway learns which external NFS servers it may refer its clients to. */
#ifndef VEKT_REFERRALS_H_
#define VEKT_REFERRALS_H_

#include "vekt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forget all referrals. The result is ignored. */
typedef int (*clear_referrals_fn)(void);

/* Server i is called names[i] and has the comma-separated addresses ips[i]. The arrays are valid
 * only during the call. The result is ignored. */
typedef int (*add_referrals_fn)(int count, char** names, char** ips);

/* Set both before registering. They run on the thread that registers or heartbeats, first the one
 * and then, for a list that is not empty, the other. */
extern VEKT_EXPORT clear_referrals_fn clearReferralsCb;
extern VEKT_EXPORT add_referrals_fn addReferralsCb;

#ifdef __cplusplus
}
#endif

#endif /* VEKT_REFERRALS_H_ */
