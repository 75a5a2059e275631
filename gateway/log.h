// The gateway's log lines, in the chat server's form: the local date and time, a space, the
// message, each line written whole with one write to standard error.
//
// Example:
//   gateway::WriteLog("Web gateway started on :8081");
//   // 2026/12/17 16:45:02 Web gateway started on :8081
#ifndef GATEWAY_LOG_H_
#define GATEWAY_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace gateway {

// "YYYY/MM/DD HH:MM:SS message\n" for the local time `t`.
std::string FormatLogLine(std::time_t t, std::string_view message);

// Writes the line for now to standard error; a failed write is ignored.
void WriteLog(std::string_view message);

}  // namespace gateway

#endif  // GATEWAY_LOG_H_
