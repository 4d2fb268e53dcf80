/*
 * Turns folder entries into the line formats of FTP listings and times. The functions are pure:
 * the current time is passed in, and the entries keep the order they were given in. machineFormat
 * builds its lines from facts, and both facts and longFormat show times in UTC.
 */
#include "services/lan/ftp/ftp_listing.h"

#include <cstdio>
#include <ctime>

namespace qen {

namespace {

// 180 days, which is 15552000 seconds.
constexpr std::int64_t kHalfYearSeconds = 180LL * 24 * 3600;

std::tm utc(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

// strftime returns 0 when the text does not fit, which gives an empty string. A new pattern must
// stay within 63 characters.
std::string format(const char* pattern, const std::tm& tm) {
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

// strftime's month names follow the locale; FTP clients expect English ones.
const char* monthName(int month) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 0 && month < 12 ? names[month] : "Jan";
}

}  // namespace

// For example, 1704164645 becomes "20240102030405".
std::string FtpListing::timestamp(std::int64_t seconds) { return format("%Y%m%d%H%M%S", utc(seconds)); }

std::string FtpListing::longFormat(const std::vector<FtpEntry>& entries, std::int64_t nowSeconds) {
  std::string out;
  for (const auto& e : entries) {
    std::tm tm = utc(e.modifiedSeconds);
    // Up to an hour in the future still counts as recent, which tolerates clocks that differ a
    // little. Times further ahead are shown with their year.
    bool recent = e.modifiedSeconds > nowSeconds - kHalfYearSeconds && e.modifiedSeconds <= nowSeconds + 3600;
    char day[8];
    std::snprintf(day, sizeof day, "%2d", tm.tm_mday);
    out += e.isFolder ? "drwxr-xr-x" : "-rw-r--r--";
    out += " 1 owner group ";
    std::string size = std::to_string(e.size);
    // Right-aligns the size in 13 columns: 1234 gets 9 spaces before it. A longer number is
    // written in full and shifts the rest of its line.
    if (size.size() < 13) out += std::string(13 - size.size(), ' ');
    out += size;
    out += ' ';
    out += monthName(tm.tm_mon);
    out += ' ';
    out += day;
    out += ' ';
    // The space before the year makes both forms five characters wide, so the names line up.
    out += recent ? format("%H:%M", tm) : format(" %Y", tm);
    out += ' ';
    out += e.name;
    out += "\r\n";
  }
  return out;
}

std::string FtpListing::namesOnly(const std::vector<FtpEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.name + "\r\n";
  return out;
}

// A folder gets no size fact: "type=dir;modify=20240102030405;perm=flcdmpe; music". The space
// after the last semicolon separates the facts from the name, which may itself contain spaces or
// semicolons.
std::string FtpListing::facts(const FtpEntry& entry) {
  std::string out = entry.isFolder ? "type=dir;" : "type=file;size=" + std::to_string(entry.size) + ";";
  out += "modify=" + timestamp(entry.modifiedSeconds) + ";";
  out += entry.isFolder ? "perm=flcdmpe;" : "perm=radfw;";
  out += " " + entry.name;
  return out;
}

std::string FtpListing::machineFormat(const std::vector<FtpEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += facts(e) + "\r\n";
  return out;
}

}  // namespace qen
