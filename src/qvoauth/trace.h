// Trace lines to the Proxy Manager and the local auth log.
#pragma once

#include <ctime>
#include <string>

namespace qvoauth {

// Sends "Authenticator_Trace: <message>" as a trace prompt when trace_level is at least level.
void trace(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends one time-stamped entry to szAuthLogFile (nothing when it is empty). A file grown past
// 65535 bytes is emptied first.
void LogWriteWithTime(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One auth log entry for text at local time tm: the text, its 12-hour time stamp, an empty line.
std::string logEntry(const char *text, const std::tm &tm);

}  // namespace qvoauth
