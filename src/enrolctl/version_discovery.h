// The Server's version: discovery with its one retry on a shortened URL, and
// the version comparisons the registrar uses.
#pragma once

#include <climits>

inline constexpr int kVersionIncomparableA = INT_MIN;  // first version text not dotted
inline constexpr int kVersionIncomparableB = INT_MAX;  // second version text not dotted

// 0 on success; a positive libcurl code; 1 for a wrong URL; 9 for a reply that
// is no version; the negated HTTP status for 400 and above.
int determine_server_version();
int dumb_determine_server_version();
// Reads the reply to the version request, with HTTP status s, from the response buffer;
// returns as dumb_determine_server_version does.
int readVersionReply(long s);
void removeFramentFromServer();
int isserverversionatminimum(unsigned major, unsigned minor, unsigned patch, unsigned build, int includemin);
int compare_versions(const char *a, const char *b);
// Fills globStuff.server_version from a version text.
void parseServerVersion(const char *text);
// Records a version reply: its text, its numbers and the interface it selects.
void takeServerVersion(const char *text);
