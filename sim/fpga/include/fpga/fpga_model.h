// The main FPGA of the simulated board: the host's picture in a video mode,
// the capture engine feeding the tile FIFO, host power and reset, DPMS, the
// set-up button, the OSD overlay switch and hardware facts, and its driver
// (nodes "vexa/0" and "vexa/1", inter-module "fpgaptr" and "ps2intr") on the
// kernel-services layer. The daemon creates one model and loads its module.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "ksvc/ksvc.h"

struct fpgaModel;

// Facts the FPGA reports through VEXA_GET_HW_INFO.
struct fpgaHwFacts {
  int fpgaVersion = 31;
  int pciDev = 0x0107;
  int cpld = 3;
  int serial = 0x001234;
  int uidLow24 = 0x563412;
  int uidHigh24 = 0x0000A0;
  int numAdcs = 1;
  int numInputs = 1;
};

// How the video ADC samples the host signal. This is the one input a video
// ADC model drives; the default is ideal sampling (the picture as the host drew it).
struct fpgaSampling {
  int phase = 0;        // ADC phase 0..31
  int bestPhase = 0;    // phase at which this host's signal is sharp
  int pllDivider = 0;   // samples per line - 1; 0 = htotal - 1 (correct)
  int offsetX = 0;      // picture shift against the mode's nominal position (pixels)
  int offsetY = 0;      // (lines)
  int gain[3] = {256, 256, 256};  // red, green, blue; 256 = 1.0
  int offset[3] = {0, 0, 0};      // added after the gain, 8-bit scale
};

enum class fpgaDpms { On, Standby, Suspend, Off };
enum class fpgaPowerAction { On, Off, Cycle, Reset };

struct fpgaConfig {
  std::string windowPath;      // "" = unitPath("/run/board/vexa0.win")
  std::string picture;         // PNG, animation script (.anim) or "" for the test desktop
  std::string mode = "1024x768@60";
  bool hostOn = true;
  fpgaHwFacts facts;
};

// One video mode as the host drives it.
struct fpgaVideoMode {
  const char* name;   // "1024x768"
  int clockKHz;
  int hdisplay, hsyncStart, htotal;
  int vdisplay, vsyncStart, vsyncEnd, vtotal;
  bool hsyncPositive, vsyncPositive;
  int refreshHz() const { return (clockKHz * 1000 + htotal * vtotal / 2) / (htotal * vtotal); }
};

// Creates the model and its window file; one model per process (the
// driver's module functions act on it). nullptr with *err on failure.
fpgaModel* fpgaCreate(const fpgaConfig& cfg, std::string* err = nullptr);
// Unloads the module if loaded, removes the window file and frees the model.
void fpgaDestroy(fpgaModel* m);
// The driver as a module: init registers the nodes and the inter-module
// symbols and starts the frame clock; exit undoes it.
extern const kModule fpgaKernelModule;
// The model the module acts on (the last one created).
fpgaModel* fpgaCurrent();

// ---- Host picture and mode ----
// Loads a PNG or an animation script (see docs); "" or "desktop" selects the
// built-in desktop screen, and the other names of fpgaBuiltinPictures a
// built-in test picture. A PNG whose size is a known mode switches the host
// to that mode. 0, or -1 with *err.
int fpgaLoadPicture(fpgaModel* m, const std::string& path, std::string* err = nullptr);
// "WIDTHxHEIGHT@HZ", or "WIDTHxHEIGHT" for the first such mode. 0 or -1 with *err.
int fpgaSetMode(fpgaModel* m, std::string_view mode, std::string* err = nullptr);
const fpgaVideoMode& fpgaMode(const fpgaModel* m);
// The names of the built-in pictures, "desktop" first:
//   desktop      the desktop-like test screen
//   bordered     the desktop inside a black border of 24 pixels on every side
//   inset        the desktop with its first 20 lines and 36 columns black
//   colour-cal   the colour calibration chart: a marker row of white and black
//                tiles and grey, red, green and blue ramps that a correctly
//                set ADC samples at full scale
inline constexpr const char* fpgaBuiltinPictures[] = {"desktop", "bordered", "inset", "colour-cal"};
// Draws into the host's picture (a change the capture will see), rgb = 0xRRGGBB.
void fpgaHostFillRect(fpgaModel* m, int x, int y, int w, int h, uint32_t rgb);
uint32_t fpgaHostPixel(const fpgaModel* m, int x, int y);
void fpgaSetSampling(fpgaModel* m, const fpgaSampling& s);
fpgaSampling fpgaGetSampling(const fpgaModel* m);

// ---- Host power, DPMS, button, facts ----
// Acts at once, as the host's own switch would (the driver's requests model
// the unit's ATX lines with their timing instead).
void fpgaPower(fpgaModel* m, fpgaPowerAction a);
bool fpgaHostOn(const fpgaModel* m);
void fpgaSetDpms(fpgaModel* m, fpgaDpms d);
// Presses the set-up button for holdMs (on the jiffies clock); the watcher gets SIGURG.
void fpgaPressButton(fpgaModel* m, int holdMs = 100);
void fpgaSetHwFacts(fpgaModel* m, const fpgaHwFacts& f);
fpgaHwFacts fpgaGetHwFacts(const fpgaModel* m);
// The OSD overlay mode last set through VEXA_SET_OVERLAY: 0 off, 1 the OSD
// alone, 2 the OSD over the host's picture.
int fpgaOverlay(const fpgaModel* m);
// Faults: "atx" makes the ATX self test fail; "fifo-stall" stops the FIFO from
// draining into the ring (every tile overflows). on = false removes it. 0 or -1.
int fpgaInjectFault(fpgaModel* m, std::string_view name, bool on);

// ---- PS/2 ports ----
// The PS/2 model (sim/ps2dev) serves the four port words; a model without it
// reads "transmitter ready" and drops writes. Called with the big lock held.
struct fpgaPs2Ports {
  uint32_t (*read)(void* ctx, int port) = nullptr;    // port 0..3 = local kbd, local mouse, host kbd, host mouse
  void (*write)(void* ctx, int port, uint32_t value) = nullptr;
  void* ctx = nullptr;
};
void fpgaSetPs2Ports(fpgaModel* m, const fpgaPs2Ports& ports);
// Raises the FPGA interrupt for the PS/2 ports: calls the "ps2intr" hook when
// a routine is installed and enables (bits 8..11 of the enable word) are set.
void fpgaRaisePs2Irq(fpgaModel* m);
// The register window base the driver hands out as "fpgaptr".
volatile uint8_t* fpgaWindowBase(fpgaModel* m);

// ---- Control interface ----
// One command line of the control tool: "picture PATH|desktop", "mode WxH@HZ",
// "power on|off|cycle|reset", "button [MS]", "dpms on|standby|suspend|off",
// "version N", "fault NAME on|off", "state". 0 with *reply, or -1 with the error in *reply.
int fpgaControl(fpgaModel* m, std::string_view line, std::string* reply);
// The model's state as "key value" lines.
std::string fpgaStateText(const fpgaModel* m);

// ---- Observation for tests ----
struct fpgaCounters {
  uint64_t frames;        // frames the host sent
  uint64_t tilesQueued;   // descriptors put into the ring
  uint64_t tilesDeferred; // changed tiles left for a later frame because the ring was full
  uint64_t interrupts;    // video events raised
  uint64_t lateTicks;     // video ticks that ran a jiffy or more late (frames counted since the last one)
};
fpgaCounters fpgaGetCounters(const fpgaModel* m);
