// Host pictures: drawing primitives, the generated desktop, PNG loading and
// the animation script runner.
#include "host_picture.h"
#include <png.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include "fpga/font5x7.h"
#include "ksvc/ksvc.h"

// Every writer gets its pixels here. If a sampling still shares the buffer, the frame moves to a
// copy first, so the sampling keeps reading an unchanged picture. A reference obtained earlier
// must not be kept across a resize or a new sharing.
std::vector<uint32_t>& hostFrame::pixels() {
  // Only the big lock's holder copies a frame, so a count of 1 cannot grow
  // meanwhile; a sampler dropping its copy at the same time costs one copy.
  if (px_.use_count() > 1) px_ = std::make_shared<std::vector<uint32_t>>(*px_);
  return *px_;
}

// Takes a new, black buffer instead of resizing the old one, which a sampling in flight may still
// be reading.
void hostFrame::resize(int w, int h) {
  width = w;
  height = h;
  px_ = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(w) * h, 0);
  generation++;
}

// Clips the rectangle to the frame: x = -5 with w = 20 fills columns 0 to 14. The generation goes
// up even if nothing was visible.
void hostFrame::fill(int x, int y, int w, int h, uint32_t rgb) {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
  std::vector<uint32_t>& px = pixels();
  for (int j = y0; j < y1; j++) std::fill_n(&px[static_cast<size_t>(j) * width + x0], std::max(x1 - x0, 0), rgb & 0xFFFFFF);
  generation++;
}

void hostFrame::text(int x, int y, uint32_t rgb, const std::string& s, int scale) {
  std::vector<uint32_t>& px = pixels();
  for (char c : s) {
    // A glyph is five bytes, one per column from the left, with bit 0 as the top row.
    const uint8_t* g = font5x7Glyph(c);
    for (int col = 0; col < 5; col++)
      for (int row = 0; row < 7; row++)
        if (g[col] & (1 << row))
          for (int dy = 0; dy < scale; dy++)
            for (int dx = 0; dx < scale; dx++) {
              // Each dot becomes a block of scale by scale pixels. Clipping is done per pixel, so
              // text may run off any edge; it does not wrap.
              int hx = x + col * scale + dx, hy = y + row * scale + dy;
              if (hx >= 0 && hy >= 0 && hx < width && hy < height) px[static_cast<size_t>(hy) * width + hx] = rgb;
            }
    // Five columns and a gap of one: at scale 2 the next character starts 12 pixels further on.
    x += 6 * scale;
  }
  generation++;
}

namespace {
// Channels are clamped before they are shifted, since a value above 255 would spill into the
// neighbouring channel. Fractions are cut off.
uint32_t rgbOf(double r, double g, double b) {
  auto c = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 255.0)); };
  return c(r) << 16 | c(g) << 8 | c(b);
}

// Paints from back to front, so the frame covers all of the shadow but a 4 pixel edge at the right
// and bottom. The body starts 22 rows down and is 24 rows shorter than the window, which leaves a
// 2 pixel border below it.
void drawWindow(hostFrame& f, int x, int y, int w, int h, const std::string& title, uint32_t body) {
  f.fill(x + 4, y + 4, w, h, 0x202020);  // shadow
  f.fill(x, y, w, h, 0xC0C0C0);
  // The title bar is 18 rows, each a little lighter, from (20, 60, 160) at the top to (71, 128,
  // 228) at the bottom.
  for (int i = 0; i < 18; i++) f.fill(x + 2, y + 2 + i, w - 4, 1, rgbOf(20 + 3 * i, 60 + 4 * i, 160 + 4 * i));
  f.text(x + 8, y + 7, 0xFFFFFF, title);
  f.fill(x + w - 18, y + 5, 12, 12, 0xC04040);
  f.fill(x + 2, y + 22, w - 4, h - 24, body);
}

// A landscape-like picture with smooth colour changes and fine texture.
void drawPhoto(hostFrame& f, int x0, int y0, int w, int h) {
  // Fetched once for the whole loop. Only the right and bottom edges are clipped below, so x0 and
  // y0 must not be negative.
  std::vector<uint32_t>& px = f.pixels();
  for (int j = 0; j < h && y0 + j < f.height; j++)
    for (int i = 0; i < w && x0 + i < f.width; i++) {
      // u and v are fractions of the picture, so the horizon and the sun scale with its size. The
      // ground texture uses the pixel indices i and j and keeps its grain at any size.
      double u = static_cast<double>(i) / w, v = static_cast<double>(j) / h;
      // The two waves add at most 0.13 either way, so the horizon stays between 0.42 and 0.68 of
      // the height.
      double hill = 0.55 + 0.08 * std::sin(u * 9.0) + 0.05 * std::sin(u * 23.0 + 1.3);
      double r, g, b;
      if (v < hill) {
        r = 90 + 120 * v;
        g = 150 + 80 * v;
        b = 235 - 40 * v;
        // The sun has a radius of 0.08 measured in fractions, so it is round only in a square
        // picture. Its green falls from 230 in the centre to about 206 at the rim.
        double dx = u - 0.75, dy = v - 0.22, d = std::sqrt(dx * dx + dy * dy);
        if (d < 0.08) r = 255, g = 230 - 300 * d, b = 120;
      } else {
        // The product of sine and cosine stays within -1 to 1, so t stays within 0 to 1 and green
        // within 110 to 190.
        double t = 0.5 + 0.5 * std::sin(i * 0.31 + std::sin(j * 0.17) * 3.0) * std::cos(j * 0.23);
        r = 40 + 60 * t + 50 * (v - hill);
        g = 110 + 80 * t;
        b = 30 + 30 * t;
      }
      px[static_cast<size_t>(y0 + j) * f.width + x0 + i] = rgbOf(r, g, b);
    }
  f.generation++;
}
}  // namespace

// Draws from back to front, so later windows cover earlier ones. Sizes are shares of the frame
// with a lower bound, and the result depends only on the frame's size.
void drawDesktop(hostFrame& f) {
  const int W = f.width, H = f.height;
  for (int j = 0; j < H; j++) {
    double v = static_cast<double>(j) / std::max(H, 1);
    std::fill_n(&f.pixels()[static_cast<size_t>(j) * W], W, rgbOf(10 + 30 * v, 70 + 70 * v, 120 + 40 * v));
  }
  static const char* icons[] = {"Computer", "Documents", "Network", "Trash"};
  // An icon needs its 60 pixel cell to end above H - 40: at a height of 300 the first three end at
  // 80, 150 and 220, while the fourth would end at 290 and is left out.
  for (int i = 0; i < 4 && 20 + i * 70 + 60 < H - 40; i++) {
    int y = 20 + i * 70;
    f.fill(28, y, 32, 32, i == 3 ? 0x909090 : 0xE0C060);
    f.fill(32, y + 4, 24, 20, i == 3 ? 0x606060 : 0x5080C0);
    f.text(14, y + 40, 0xFFFFFF, icons[i]);
  }
  // Terminal with text lines.
  int tw = std::max(W * 45 / 100, 200), th = std::max(H * 40 / 100, 120);
  drawWindow(f, W / 8, H / 10, tw, th, "Terminal - host", 0x101010);
  static const char* lines[] = {"user@host:~$ ls -l /var/log",      "-rw-r----- 1 root adm  48213 messages",
                                "-rw-r----- 1 root adm   9120 secure", "-rw-r--r-- 1 root root  3311 boot.log",
                                "user@host:~$ uptime",                 " 10:42:07 up 12 days,  3:04,  2 users",
                                "user@host:~$ df -h /",                "/dev/sda1  40G  17G  21G  45% /",
                                "user@host:~$ _"};
  // Stops before the window's lower edge: at the minimum height of 120 the test is 30 + i * 11 <
  // 110, so 8 of the 9 lines are drawn. Even lines, the prompts, are green.
  for (int i = 0; i < 9 && 30 + i * 11 < th - 10; i++)
    f.text(W / 8 + 10, H / 10 + 30 + i * 11, i % 2 ? 0xC0C0C0 : 0x40E040, lines[i]);
  // Photo viewer.
  int pw = std::max(W * 38 / 100, 160), ph = std::max(H * 42 / 100, 120);
  int px0 = W - pw - W / 12, py0 = H / 6;
  drawWindow(f, px0, py0, pw, ph, "Photo viewer", 0x303030);
  drawPhoto(f, px0 + 6, py0 + 26, pw - 12, ph - 32);
  // Notes with dark text on white.
  int nw = std::max(W * 35 / 100, 180), nh = std::max(H * 28 / 100, 100);
  int nx = W / 4, ny = H - nh - H / 8;
  drawWindow(f, nx, ny, nw, nh, "Notes", 0xFFFFF0);
  static const char* notes[] = {"Maintenance window: Saturday 02:00", "- replace fan in rack 4",
                                "- update firmware on the switches", "- check the UPS battery (82%)"};
  for (int i = 0; i < 4 && 30 + i * 12 < nh - 8; i++) f.text(nx + 10, ny + 30 + i * 12, 0x202020, notes[i]);
  // Task bar.
  f.fill(0, H - 28, W, 28, 0xB8B8B8);
  f.fill(0, H - 28, W, 1, 0xFFFFFF);
  f.fill(4, H - 24, 60, 20, 0x3A8A3A);
  f.text(14, H - 20, 0xFFFFFF, "Start", 1);
  f.text(W - 50, H - 19, 0x000000, "10:42");
  f.generation++;
}

// Writes to out only on success. On failure err gets libpng's message and out is left as it was.
bool loadPng(const std::string& path, pngImage* out, std::string* err) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) {
    if (err) *err = path + ": " + img.message;
    return false;
  }
  img.format = PNG_FORMAT_BGRA;  // one native-order 0xAARRGGBB word per pixel
  std::vector<uint32_t> px(static_cast<size_t>(img.width) * img.height);
  if (!png_image_finish_read(&img, nullptr, px.data(), static_cast<png_int_32>(img.width * 4), nullptr)) {
    if (err) *err = path + ": " + img.message;
    png_image_free(&img);
    return false;
  }
  // Alpha is dropped, not blended, which leaves plain 0xRRGGBB words like those the drawing
  // functions write.
  for (auto& p : px) p &= 0xFFFFFF;
  out->width = static_cast<int>(img.width);
  out->height = static_cast<int>(img.height);
  out->px = std::move(px);
  return true;
}

bool loadAnimation(const std::string& path, std::vector<animStep>* out, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    if (err) *err = path + ": cannot open";
    return false;
  }
  // PNG names that do not start with a slash are looked up beside the script, whatever the working
  // directory is.
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  std::vector<animStep> steps;
  int totalWait = 0, lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    lineNo++;
    // A # starts a comment anywhere in the line, so colours are written as bare hex and a text
    // step cannot show that character.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream ls(line);
    std::string word;
    if (!(ls >> word)) continue;
    animStep s{};
    bool ok = true;
    if (word == "desktop") {
      s.kind = animStep::Desktop;
    } else if (word == "png") {
      std::string p;
      ok = static_cast<bool>(ls >> p);
      s.kind = animStep::Png;
      s.png = std::make_shared<pngImage>();
      // A PNG that fails to load returns at once with loadPng's own message; a missing name goes
      // on to the "bad step" report with its line number.
      if (ok && !loadPng(p.front() == '/' ? p : dir + "/" + p, s.png.get(), err)) return false;
    } else if (word == "fill") {
      // The position and size are decimal and the colour is hex: "fill 0 0 100 50 ff0000" is a red
      // box.
      ok = static_cast<bool>(ls >> s.x >> s.y >> s.w >> s.h >> std::hex >> s.rgb);
      s.kind = animStep::Fill;
    } else if (word == "text") {
      ok = static_cast<bool>(ls >> s.x >> s.y >> std::hex >> s.rgb);
      // Takes the rest of the line, inner spaces included, after skipping the blanks in front of
      // it.
      std::getline(ls >> std::ws, s.text);
      s.kind = animStep::Text;
    } else if (word == "wait") {
      ok = static_cast<bool>(ls >> s.ms) && s.ms > 0;
      s.kind = animStep::Wait;
      totalWait += s.ms;
    } else {
      ok = false;
    }
    if (!ok) {
      if (err) *err = path + ":" + std::to_string(lineNo) + ": bad step";
      return false;
    }
    steps.push_back(std::move(s));
  }
  // Only a wait moves resumeAt forward, so without one the loop in sourceAdvance would never end.
  if (totalWait <= 0) {
    if (err) *err = path + ": an animation needs at least one wait";
    return false;
  }
  *out = std::move(steps);
  return true;
}

namespace {
enum class fileKind { Unreadable, Png, Script, Other };

// What a picture file holds: a PNG by its signature, a script by its name or
// by its first step, whatever it is called.
fileKind pictureFileKind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fileKind::Unreadable;
  static constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  char head[8] = {};
  in.read(head, sizeof head);
  if (in.gcount() == 8 && std::equal(head, head + 8, PNG_SIGNATURE, [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }))
    return fileKind::Png;
  if (path.size() > 5 && path.compare(path.size() - 5, 5, ".anim") == 0) return fileKind::Script;
  // A file shorter than 8 bytes has left the stream in a failed state, and reading it again from
  // the start needs that cleared.
  in.clear();
  in.seekg(0);
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream ls(line);
    std::string word;
    if (!(ls >> word)) continue;
    for (const char* step : {"desktop", "png", "fill", "text", "wait"})
      if (word == step) return fileKind::Script;
    // The first line with a word on it decides; later lines are not looked at.
    return fileKind::Other;
  }
  return fileKind::Other;
}
}  // namespace

// Built-in names are tested before the file system, so they win over a file of the same name. The
// source is built in a local and moved to out only when complete.
bool loadSource(const std::string& path, videoSource* out, std::string* err) {
  videoSource s;
  s.path = path;
  if (isBuiltinPicture(path)) {
    s.kind = videoSource::Desktop;
  } else {
    switch (pictureFileKind(path)) {
      case fileKind::Unreadable:
        if (err) *err = path + ": cannot open";
        return false;
      case fileKind::Png:
        s.kind = videoSource::Png;
        if (!loadPng(path, &s.png, err)) return false;
        break;
      case fileKind::Script:
        s.kind = videoSource::Animation;
        if (!loadAnimation(path, &s.steps, err)) return false;
        break;
      case fileKind::Other:
        if (err) *err = path + " is neither a PNG picture nor a picture script (.anim)";
        return false;
    }
  }
  *out = std::move(s);
  return true;
}

namespace {
// Copies without scaling, aligned at the top left: an 800x600 picture in a 1024x768 frame leaves
// black at the right and below, and a larger one is cropped.
void blitPng(hostFrame& f, const pngImage& p) {
  std::vector<uint32_t>& px = f.pixels();
  std::fill(px.begin(), px.end(), 0);
  int w = std::min(p.width, f.width), h = std::min(p.height, f.height);
  for (int j = 0; j < h; j++)
    std::copy_n(&p.px[static_cast<size_t>(j) * p.width], w, &px[static_cast<size_t>(j) * f.width]);
  f.generation++;
}
}  // namespace

void sourceRender(videoSource& s, hostFrame& f, unsigned long now) {
  switch (s.kind) {
    case videoSource::Desktop: drawBuiltin(s.path, f); break;
    case videoSource::Png: blitPng(f, s.png); break;
    case videoSource::Animation:
      f.fill(0, 0, f.width, f.height, 0);
      f.generation++;
      s.pc = 0;
      // With resumeAt equal to now, the sourceAdvance call below runs the steps up to the first
      // wait at once.
      s.resumeAt = now;
      sourceAdvance(s, f, now);
      break;
  }
}

// Runs every step that is due and wraps to the first after the last. Other kinds of source, and an
// empty script, do nothing.
void sourceAdvance(videoSource& s, hostFrame& f, unsigned long now) {
  if (s.kind != videoSource::Animation || s.steps.empty()) return;
  if (time_after(now, s.resumeAt + 10 * HZ)) s.resumeAt = now;  // do not replay a long pause
  while (time_after_eq(now, s.resumeAt)) {
    const animStep& st = s.steps[s.pc];
    s.pc = (s.pc + 1) % s.steps.size();
    switch (st.kind) {
      case animStep::Desktop: drawDesktop(f); break;
      case animStep::Png: blitPng(f, *st.png); break;
      case animStep::Fill: f.fill(st.x, st.y, st.w, st.h, st.rgb); break;
      case animStep::Text: f.text(st.x, st.y, st.rgb, st.text); break;
      // Counts from the previous deadline, not from now, so late calls do not slow the animation
      // down. Rounding up to 10 ms ticks turns 25 ms into 3 ticks and even 1 ms into 1, so each
      // wait moves time forward.
      case animStep::Wait: s.resumeAt += static_cast<unsigned long>((st.ms + 9) / 10); break;
    }
  }
}
