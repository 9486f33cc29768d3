// The video ADC of the simulated board: a chip at 0x4C on I2C bus 0 with the
// 26-register file the driver programs. Its PLL divider, phase, gains,
// offsets and power bit decide how the FPGA model samples the host picture,
// so tuning and colour calibration have something real to find.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fpga/fpga_model.h"

inline constexpr int ADC_MODEL_BUS = 0;
inline constexpr uint8_t ADC_MODEL_ADDRESS = 0x4C;
inline constexpr int ADC_MODEL_REGISTERS = 26;

// The register values that sample a host picture exactly as drawn: one gain
// for the three channels and the black level of each channel's offset. A
// lower gain value gives more contrast; a higher offset value a darker picture.
inline constexpr int ADC_MODEL_UNITY_GAIN = 102;
inline constexpr int ADC_MODEL_BLACK_OFFSET[3] = {62, 62, 66};

// Attaches the chip in its power-on state and applies that state to the
// current FPGA model. 0 or a negative errno.
int adcModelLoad();
// The same for the daemon's model table: false with the reason in *err.
bool adcModelLoad(std::string* err);
// Detaches the chip. Safe to call when not loaded.
void adcModelUnload();

// Control commands (the words after "adc"); true with output in `text`, or
// false with the error in `text`:
//   status | exact | ideal-phase N|auto | shift X Y | fault nack | fault clear
// (`exact` programs the chip as a finished tuning would, for tests of the
// picture path that run without the capture's tuning.)
bool adcCommand(const std::vector<std::string>& args, std::string& text);

// The register file as the chip holds it (for tests and the status text).
std::array<uint8_t, ADC_MODEL_REGISTERS> adcModelRegisters();

// How registers sample a host in `mode`: the sampling the chip hands the FPGA.
// idealPhase is the phase at which that host's signal is sharp; shiftX/Y how far
// its picture sits from the mode's nominal position.
fpgaSampling adcModelSampling(const std::array<uint8_t, ADC_MODEL_REGISTERS>& regs, const fpgaVideoMode& mode,
                              int idealPhase, int shiftX, int shiftY);
// The registers of a perfectly tuned chip for `mode`: `regs` with the PLL
// divider, phase, gains, offsets and power bit set so that the picture is
// sampled exactly as drawn (what a finished tuning and calibration reach).
std::array<uint8_t, ADC_MODEL_REGISTERS> adcModelExactRegisters(std::array<uint8_t, ADC_MODEL_REGISTERS> regs,
                                                                const fpgaVideoMode& mode, int idealPhase);
// The phase at which a host in this mode is sharp on the unit whose FPGA
// serial number is `unit`: fixed per mode and unit, spread over 0..31.
int adcModelIdealPhase(const fpgaVideoMode& mode, int unit);
