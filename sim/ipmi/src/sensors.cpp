// What the controller's sensors read: temperatures that rise while the host
// runs, fans and supply rails that stop with it.
#include "ipmimodel_internal.h"

#include <cstdio>

namespace {
// Turns a sensor number, the host's power state and a tick into a name, value and unit as text.
// The number picks a row of a fixed table, and the row's kind decides how far the value varies and
// what it shows with the host off. No state is kept, so equal arguments give equal readings.
enum class kind { Temperature, Fan, Rail, Standby };
struct sensorRow {
  const char* name;
  kind what;
  double nominal;  // running value
  const char* unit;
};
constexpr sensorRow rows[] = {
    {"CPU Temp", kind::Temperature, 47, "degrees C"},
    {"System Temp", kind::Temperature, 33, "degrees C"},
    {"CPU Fan", kind::Fan, 4200, "RPM"},
    {"System Fan 1", kind::Fan, 2700, "RPM"},
    {"Vcore", kind::Rail, 1.35, "Volts"},
    {"+3.3V", kind::Rail, 3.31, "Volts"},
    {"+5V", kind::Rail, 5.02, "Volts"},
    {"+5V Standby", kind::Standby, 5.0, "Volts"},
};
constexpr int ROWS = sizeof rows / sizeof rows[0];

std::string format(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}
}  // namespace

ipmiReading ipmiSensorRead(int i, bool hostOn, unsigned tick) {
  const sensorRow& row = rows[i % ROWS];
  ipmiReading r;
  r.name = row.name;
  // Numbers past the table reuse its rows: 8 is "Board CPU Temp 2" and 17 is "Board System Temp
  // 3".
  if (i >= ROWS) r.name = "Board " + std::string(row.name) + " " + std::to_string(i / ROWS + 1);
  r.unit = row.unit;
  // Sensor 2 at tick 5 gives 7 % 3 - 1 = 0, so the fan reads 4200; at tick 6 it reads 4230.
  const int wobble = static_cast<int>((tick + static_cast<unsigned>(i)) % 3) - 1;  // -1, 0 or 1
  switch (row.what) {
    case kind::Temperature:
      r.value = format(hostOn ? row.nominal + wobble : 24, 0);
      break;
    case kind::Fan:
      r.value = format(hostOn ? row.nominal + 30 * wobble : 0, 0);
      break;
    case kind::Rail:
      r.value = format(hostOn ? row.nominal + 0.01 * wobble : 0, 2);
      break;
    case kind::Standby:
      r.value = format(row.nominal + 0.01 * wobble, 2);
      break;
  }
  return r;
}
