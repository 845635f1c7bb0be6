/*
 * Turns time points into RFC 3339 text in the local zone and back. Both formatters share format(),
 * which works from the whole second and adds a fraction only on request. parseRFC3339 checks the
 * fixed positions, then the ranges and the calendar, and writes its result only once the entire
 * text has passed.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace base {
namespace {

std::string format(std::chrono::system_clock::time_point t, bool nanos) {
  // Rounds down, also before 1970, so the remainder below is never negative: half a second before
  // the epoch gives second -1 and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    if (ns > 0) {
      char frac[32];
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
      // ns > 0 guarantees a digit other than zero, so the trimming loop stops before the point:
      // 120000000 ns gives ".12".
      std::string f = frac;
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[48];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + z;
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string formatRFC3339(std::chrono::system_clock::time_point t) { return format(t, false); }
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t) { return format(t, true); }

bool parseRFC3339(std::string_view s, std::chrono::system_clock::time_point* out) {
  int y, mo, d, h, mi, se;
  // The length is tested before any direct index: 19 characters of date and time plus at least one
  // for the zone.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &h) || s[13] != ':' ||
      !digits(s, 14, 2, &mi) || s[16] != ':' || !digits(s, 17, 2, &se))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t i = 19;
  long long nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
    // Cut to nine digits and padded with zeros: ".5" becomes 500000000 ns, and digits past the
    // ninth are dropped.
    std::string frac(s.substr(start, std::min<size_t>(9, i - start)));
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  if (i >= s.size()) return false;
  long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om))
      return false;
    if (oh > 23 || om > 59) return false;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  using namespace std::chrono;
  auto days = sys_days(year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))));
  // The range check let day 31 through for any month; this refuses dates such as 30 February.
  if (!year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))).ok()) return false;
  // A null `out` only validates. Subtracting the offset gives UTC: 12:00+02:00 is stored as 10:00.
  if (out) {
    *out = time_point_cast<system_clock::duration>(days + hours(h) + minutes(mi) + seconds(se) - seconds(offset) +
                                                   nanoseconds(nanos));
  }
  return true;
}

}  // namespace base
