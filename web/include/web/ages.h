// How long ago a login or an activity was, as the session list shows it.
#pragma once
#include <ctime>
#include <string>

// "%d %s%s ago" (second, minute or hour, plural unless 1) when both times
// fall on the same day of the year and `when` is not in the future; otherwise
// the date as asctime text, or "(system time invalid)" before the clock was set.
std::string ageText(time_t when, time_t now);
