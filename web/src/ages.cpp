// Age texts of the session list.
#include "web/ages.h"

#include <cstdio>

std::string ageText(time_t when, time_t now) {
  tm nowTm{}, whenTm{};
  localtime_r(&now, &nowTm);
  localtime_r(&when, &whenTm);
  const long diff = static_cast<long>(now - when);
  // The relative form needs the same local calendar day: 23:59 seen at 00:01 gets the full date,
  // and so does a time in the future.
  if (nowTm.tm_yday == whenTm.tm_yday && nowTm.tm_year == whenTm.tm_year && diff >= 0) {
    long number = diff;
    const char* unit = "second";
    // The bounds are exclusive: 3600 seconds read "60 minutes ago", 3601 "1 hour ago".
    if (diff > 3600) number = diff / 3600, unit = "hour";
    else if (diff > 60) number = diff / 60, unit = "minute";
    char text[64];
    std::snprintf(text, sizeof text, "%ld %s%s ago", number, unit, number == 1 ? "" : "s");
    return text;
  }
  if (when < 946702800) return "(system time invalid)";
  char text[32];
  asctime_r(&whenTm, text);
  return text;
}
