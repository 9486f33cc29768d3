// The host computer's picture: its framebuffer, the built-in desktop screen,
// PNG pictures and scripted animations.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A copy of a frame shares its pixels: the capture samples a copy taken under
// the big lock without holding it, while the host goes on drawing. Drawing
// goes through pixels(), which first takes a private copy of pixels that a
// sampler still holds.
struct hostFrame {
  int width = 0, height = 0;
  uint64_t generation = 0;   // increments on every change

  void resize(int w, int h);
  void fill(int x, int y, int w, int h, uint32_t rgb);
  // 5x7 text, `scale` pixels per font pixel.
  void text(int x, int y, uint32_t rgb, const std::string& s, int scale = 1);
  uint32_t at(int x, int y) const { return (*px_)[static_cast<size_t>(y) * width + x]; }
  const uint32_t* row(int y) const { return px_->data() + static_cast<size_t>(y) * width; }
  // 0x00RRGGBB, row-major, for drawing.
  std::vector<uint32_t>& pixels();

 private:
  std::shared_ptr<std::vector<uint32_t>> px_ = std::make_shared<std::vector<uint32_t>>();
};

// A desktop-like screen: gradient background, icons, windows with text, a
// photo-like picture and a task bar, laid out for the frame's size.
void drawDesktop(hostFrame& f);
// The built-in pictures by name (test_pictures.cpp; "" is the desktop).
bool isBuiltinPicture(const std::string& name);
void drawBuiltin(const std::string& name, hostFrame& f);

struct pngImage {
  int width = 0, height = 0;
  std::vector<uint32_t> px;
};
bool loadPng(const std::string& path, pngImage* out, std::string* err);

// Animation script, one step a line:
//   desktop | png PATH | fill X Y W H RRGGBB | text X Y RRGGBB TEXT | wait MS
// '#' starts a comment; PATH is relative to the script; the script loops.
struct animStep {
  enum Kind { Desktop, Png, Fill, Text, Wait } kind;
  int x = 0, y = 0, w = 0, h = 0;
  uint32_t rgb = 0;
  std::string text;
  std::shared_ptr<pngImage> png;
  int ms = 0;
};
bool loadAnimation(const std::string& path, std::vector<animStep>* out, std::string* err);

struct videoSource {
  enum Kind { Desktop, Png, Animation } kind = Desktop;
  std::string path;  // for Desktop: the built-in picture's name
  pngImage png;
  std::vector<animStep> steps;
  size_t pc = 0;               // next step
  unsigned long resumeAt = 0;  // jiffies at which a wait ends
};
// Loads a source from a path (a built-in picture's name, *.png, anything else = script).
bool loadSource(const std::string& path, videoSource* out, std::string* err);
// Draws the source at the frame's size, restarting an animation at `now`.
void sourceRender(videoSource& s, hostFrame& f, unsigned long now);
// Runs an animation's steps due at `now`.
void sourceAdvance(videoSource& s, hostFrame& f, unsigned long now);
