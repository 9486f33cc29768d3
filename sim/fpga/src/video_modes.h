// The video modes a simulated host can drive, and their measurements.
#pragma once
#include <span>
#include <string_view>
#include "fpga/fpga_model.h"

std::span<const fpgaVideoMode> videoModes();
// "WxH@HZ" or "WxH"; nullptr when no mode matches.
const fpgaVideoMode* findVideoMode(std::string_view text);
const fpgaVideoMode* findVideoModeSize(int width, int height, int preferHz);
std::string videoModeName(const fpgaVideoMode& m);  // "1024x768@60"

// What the FPGA's sync measurement sees.
int linePeriod10ns(const fpgaVideoMode& m);  // line period in 10 ns units
int speedBand(const fpgaVideoMode& m);       // 0..3 by pixel clock
// Window start (pixels after the hsync edge, lines after vsync) of the first active pixel.
int nominalWindowX(const fpgaVideoMode& m);
int nominalWindowY(const fpgaVideoMode& m);
