// A serial touch screen on the unit's serial line 0 and the host's serial
// port on line 1, both pseudo-terminals (<root>/dev-tts/0 and /1 link to
// them while attached). The touch screen sends 5-byte reports (0x80, or
// 0xC0 while touched; X low 7 bits, X bits 13..7; Y likewise); the host's
// end decodes every report it receives and keeps what else came.
#pragma once
#include <string>
#include <vector>

bool touchModelLoad(const std::string& root, std::string* err);
void touchModelUnload();  // detaches

// Control command (the words after "touch"); true with the output in `text`,
// or false with the error:
//   attach | detach | status | press X Y | release X Y   (sensor units, 0..16383)
//   host-send TEXT   the host writes TEXT toward the touch screen
// status: "attached A reports N last X Y touched T other K screen-got TEXT"
bool touchCommand(const std::vector<std::string>& args, std::string& text);
