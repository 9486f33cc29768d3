// The controller's sensors, apart from the service that hands them out.
#pragma once
#include <string>

struct ipmiReading {
  std::string name, value, unit;
};

// Sensor i of the controller (any i >= 0: past the built-in ones the board's
// extra sensors are numbered), read now; the host's power decides what fans
// and supply voltages show. `tick` varies the readings a little over time.
ipmiReading ipmiSensorRead(int i, bool hostOn, unsigned tick);
