#pragma once
// Clock readings and UTC time texts shared by every program.
#include <chrono>
#include <cstdint>
#include <string>

namespace comune {

// Milliseconds since the Unix epoch, truncated; 0 for a clock before the epoch.
std::uint64_t ora_ms();
std::uint64_t ms_da(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; inputs past the last millisecond of 9999-12-31 print as that.
std::string ts_iso(std::uint64_t ms);

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", the log lines' stamp.
std::string ts_micro(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD" in UTC, the daily log file's suffix.
std::string data_utc(std::chrono::system_clock::time_point t);

}  // namespace comune
