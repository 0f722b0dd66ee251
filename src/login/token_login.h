// Trades a single-sign-on access token for tickets. For every cluster of a cluster list it posts
// the token over HTTPS to the cluster's ZIVU nodes, one after another, until one answers with a
// ticket; it writes one line per cluster that answered to the ticket file, and keeps the access
// token that each answer rotates. A failed login leaves the ticket file as it was.
//
// These names live outside namespace vekt because login tools outside the library call them. Any
// thread may call; the logins of a process run one at a time. Messages go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/security.pb.h"
#include "vekt/export.h"

// 0 once the ticket file holds a ticket of every cluster that answered, or when another caller
// replaced it while this one waited; -1 otherwise. Null arguments take the defaults: the ticket
// file "/tmp/vektticket_0", the token file "/tmp/vektToken", the installed cluster list and trust
// store, no refresh token and no user name. `cluster` is accepted and ignored: every cluster of
// the list is asked. $VEKT_SSO_LIB_DEBUG turns `verbose` on.
VEKT_EXPORT int getTicketFromToken(const char* userName, const char* accessTokenPath,
                                   const char* ticketPath, bool verbose,
                                   const char* clusterConfPath, const char* trustStorePath,
                                   const char* refreshTokenPath, const char* cluster);
VEKT_EXPORT int getTicketFromToken(const char* userName, const char* accessTokenPath,
                                   const char* ticketPath);
VEKT_EXPORT int getTicketFromToken(const char* userName, const char* accessTokenPath,
                                   const char* ticketPath, bool verbose);

// One attempt at one node, whose address is numeric text. On success the ticket line is written
// to `ticketPath`, after what is there if `appendTicket`, and the new access token replaces the
// token file. Returns 0; the libcurl code of a failed exchange; the answer's non-zero status; or
// -1 for an answer without a ticket or one that does not decode.
VEKT_EXPORT int SendRequestInternal(const char* ip, int port, const char* userName,
                                    const char* clusterName, const char* ticketPath, bool verbose,
                                    const char* trustStorePath, bool appendTicket,
                                    const char* accessTokenPath, const char* refreshTokenPath);

// Writes "cluster ticket\n" to a private file of the caller's: a new one, mode 0600, unless
// `appendTicket`. Whatever is at the path of a new file is removed first, and an appended file must
// be one made so. 0; or -1, with nothing written, when the answer has no ticket or one that is not
// a single word (empty, or with a blank, a tab, a line end or a NUL); or -1 when the write fails,
// in which case the file is removed.
VEKT_EXPORT int WriteTicket(vekt::fs::GetJwtTicketResponse response, const char* clusterName,
                            const char* ticketPath, bool appendTicket);
// Replaces the access-token file, mode 0600, by the answer's token and a newline. The refresh
// token is never rewritten. 0, or -1.
VEKT_EXPORT int UpdateTokens(vekt::fs::GetJwtTicketResponse response, const char* accessTokenPath,
                             const char* refreshTokenPath);

// The local time, "2024-03-05 14:07:09,042", in a buffer of the calling thread.
VEKT_EXPORT const char* GetLogTime();

// Standard base64 without line breaks. The output is terminated, so it needs 4 bytes for every 3
// of input, rounded up, and one more. A null output does nothing.
VEKT_EXPORT void Base64Encode(const unsigned char* input, size_t length, char* output,
                              size_t* outputLength);
// With a null output only the decoded length is computed; the output needs one byte more, for the
// terminating NUL. 0, or EINVAL for a text that is not base64.
VEKT_EXPORT int Base64Decode(const char* text, size_t length, unsigned char* output,
                             size_t* outputLength);
