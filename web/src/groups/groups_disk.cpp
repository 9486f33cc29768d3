// The groups "disk" (the virtual disk's state) and "browse" (a listing of
// a directory of a FAT image, read from `mdir`).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/tf.h"
#include "common/unitroot.h"
#include "groups/render_groups.h"
#include "hw/disk.h"
#include "web/disk.h"
#include "web/form.h"
#include "web/forms.h"

// Fills in two groups of page words: the state of the virtual disk, and a directory listing of the
// disk's FAT image. A browse loop fetches the whole listing once into the shared br, then each
// step moves to the next entry line, and the entry words cut their text from that line by fixed
// columns. The summary lines at the end of the walk set the used and free byte counts that the
// disk group prints, so those words show zero until a listing has been walked that far. Init must
// run before the loop, because it resets br and picks the link style.
std::string browsePath = "/";
// Read once at gfaInit, where its opposite goes into br.absolute; a change made after that has no
// effect on the links until the next init.
bool browseRelativeLinks = false;

namespace {
// "1,234,567".
std::string commas(uint64_t number) {
  std::string digits = std::to_string(number), out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes in when the digits left, this one included, are a multiple of three. For
    // 1234567 that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567; testing i
    // keeps a comma from leading the number.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// These live outside br, so resetting the walk leaves the last known counts in place.
uint64_t diskUsed = 0, diskFree = 0;

// The number at `from` of an mdir summary line: digit groups separated by blanks.
uint64_t summaryNumber(std::string_view line, size_t from) {
  uint64_t n = 0;
  size_t i = from;
  while (i < line.size() && line[i] == ' ') i++;
  // A blank is skipped only when a digit follows it, so "1 457 664 bytes" yields 1457664 and stops
  // at the blank before the word. A start beyond the end of the line yields 0.
  for (; i < line.size(); i++) {
    if (std::isdigit(static_cast<unsigned char>(line[i]))) n = n * 10 + static_cast<uint64_t>(line[i] - '0');
    else if (line[i] != ' ' || i + 1 >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i + 1]))) break;
  }
  return n;
}

std::string trimSpaces(std::string_view text) {
  const size_t a = text.find_first_not_of(' ');
  if (a == std::string_view::npos) return "";
  const size_t b = text.find_last_not_of(' ');
  return std::string(text.substr(a, b - a + 1));
}

// A CD-ROM image counts as no disk here, because the listing and its free space apply to FAT
// images only.
bool hasDisk() { return diskInserted && curDisk.personality != DISK_CDROM; }

// The listing being walked; one request renders one listing.
struct browse_t {
  std::string listing;
  size_t next = 0;  // start of the line after the current one
  std::string line;
  std::string name;
  // The walk starts out done, so a step before browseStart ends the loop at once; entry tells
  // whether line and name describe a real entry.
  bool done = true, entry = false, dir = false, absolute = false;
};
browse_t br;

bool nextLine(std::string* line) {
  if (br.next >= br.listing.size()) return false;
  size_t end = br.listing.find('\n', br.next);
  // A last line without a newline is taken whole. next then lands one past the end, which the test
  // at the top accepts as the end of the listing.
  if (end == std::string::npos) end = br.listing.size();
  *line = br.listing.substr(br.next, end - br.next);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  br.next = end + 1;
  return true;
}

// Moves to the next entry line; 0 on an entry, 2 when the listing ended.
int step() {
  while (!br.done) {
    if (!nextLine(&br.line)) break;
    const std::string& l = br.line;
    br.entry = false;
    // An empty directory has no summary line, so used is set to zero here and only the free space
    // is read.
    if (l.rfind("No files", 0) == 0) {
      diskUsed = 0;
      std::string freeLine;
      if (nextLine(&freeLine) && freeLine.rfind(std::string(16, ' '), 0) == 0) diskFree = summaryNumber(freeLine, 16);
      break;
    }
    // The summary line has the last digit of the file count in column 8 and " file" right after
    // it, which fits both "1 file" and "3 files".
    if (l.size() > 9 && std::isdigit(static_cast<unsigned char>(l[8])) && l.compare(9, 5, " file") == 0) {
      diskUsed = summaryNumber(l, 16);
      std::string freeLine;
      // The free space line is known by its sixteen leading blanks; when the next line has another
      // form, diskFree keeps its earlier value.
      if (nextLine(&freeLine) && freeLine.rfind(std::string(16, ' '), 0) == 0) diskFree = summaryNumber(freeLine, 16);
      break;
    }
    // Entry lines are longer than this, so blank and other short lines are passed over.
    if (l.size() <= 38) continue;
    br.entry = true;
    br.dir = l.size() > 18 && l.compare(13, 5, "<DIR>") == 0;
    // Without a long name in column 42 the name is put together from the short form: "README
    // TXT" gives README.TXT. An empty extension adds no dot, which keeps "." and ".." intact for
    // the tests in groupBrowse.
    if (l.size() < 43) {
      const std::string base = trimSpaces(std::string_view(l).substr(0, 8)), ext = trimSpaces(std::string_view(l).substr(9, 3));
      br.name = ext.empty() ? base : base + "." + ext;
    } else {
      br.name = l.substr(42);
    }
    return 0;
  }
  // Once done is set, further steps read nothing, and clearing entry stops the entry words from
  // showing the last line again.
  br.done = true;
  br.entry = false;
  return 2;
}

int browseStart(FILE* out) {
  br.done = false;
  br.next = 0;
  br.listing.clear();
  if (!hasDisk()) return 2;
  // Page text buffered so far is written out before the listing is fetched.
  std::fflush(out);
  if (!runToString(nullptr, browsePath, &br.listing)) return 2;
  std::string line;
  int counted = 0;
  while (nextLine(&line)) {
    // The cut bounds what is logged below; the prefixes tested are far shorter, so matching is not
    // affected.
    if (line.size() > 80) line.resize(80);
    if (line.empty()) break;
    if (line.rfind(" Volume in drive ", 0) == 0 || line.rfind(" Volume Serial Number is ", 0) == 0 ||
        line.rfind("Directory for ", 0) == 0)
      counted++;
    else
      std::fprintf(stderr, "Junk in mdir: %s\n", line.c_str());
  }
  // The header must hold exactly three known lines before the first empty one. Any other count
  // marks the walk as done, and step then reports an empty loop.
  if (counted != 3) br.done = true;
  return step();
}

const char* linkPrefix() { return br.absolute ? "/nph-panel.cgi/browse.html/" : ""; }

// The browse path joined with the entry's name.
std::string entryPath() {
  std::string p = browsePath;
  // The root already ends in a slash, so "/" gives "/A.TXT" while "/docs" gives "/docs/A.TXT".
  if (p.empty() || p.back() != '/') p += '/';
  return p + br.name;
}
}  // namespace

int groupBrowse(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  switch (command) {
    case gfaInit: {
      diskSetup();
      if (browsePath.empty()) browsePath = "/";
      br = browse_t{};
      // This has to follow the reset of br, which would put absolute back to false.
      br.absolute = !browseRelativeLinks;
      return 0;
    }
    case gfaIter1: return browseStart(out);
    case gfaIter2: return step();
    case gfaTest: return 1;
    case gfaInsert: break;
    default: return 0;
  }
  const bool entryWord = key == wordKey("name") || key == wordKey("date") || key == wordKey("size") ||
                         key == wordKey("type") || key == wordKey("isdi") || key == wordKey("link") ||
                         key == wordKey("dele");
  // These words read the current line at fixed columns, which is only valid while step has left an
  // entry there.
  if (entryWord && !br.entry) {
    std::fputs("bogus", out);
    return 0;
  }
  const std::string& l = br.line;
  const bool dot = br.name == ".", dotdot = br.name == "..";
  switch (key) {
    case wordKey("name"): renPutText(out, br.name); break;
    case wordKey("date"): renPutText(out, l.size() > 23 ? l.substr(23, 17) : ""); break;
    case wordKey("size"):
      if (br.dir) std::fputs("&nbsp;", out);
      else std::fputs(commas(std::strtoull(l.c_str() + 13, nullptr, 10)).c_str(), out);
      break;
    case wordKey("type"): std::fputs(br.dir ? "DIR" : "File", out); break;
    case wordKey("isdi"): std::fputs(br.dir ? "1" : "0", out); break;
    case wordKey("link"): {
      const std::string escaped = htmlEscape(br.name);
      // The name is URL-encoded before the prefix is added, so the slashes of the prefix survive,
      // and the whole is then HTML-escaped for the attribute.
      const std::string href = htmlEscape(std::string(linkPrefix()) + urlEncode(br.name));
      if (!br.dir) std::fprintf(out, "<a href='%s' target='_blank'><tt>%s</tt></a>", href.c_str(), escaped.c_str());
      else if (dot) std::fputs("<tt>.</tt> (current directory)", out);
      else if (dotdot) std::fputs("<a href='..'><tt>..</tt> (parent directory)</a>", out);
      else std::fprintf(out, "<a href='%s/'><tt>%s</tt></a>", href.c_str(), escaped.c_str());
      break;
    }
    case wordKey("dele"): {
      // The two dot entries get a blank cell in place of a delete button.
      if (dot || dotdot) {
        std::fputs("&nbsp;", out);
        break;
      }
      // The item goes into a script call and a field: JSON-like quoting
      // would still be HTML; both places take the HTML-escaped text.
      const std::string item = htmlEscape(entryPath());
      // The form posts the full path with the form token, and the confirm function is chosen by
      // whether the entry is a directory. With relative links it posts to "." instead of the
      // absolute prefix.
      std::fprintf(out,
                   "<form class=trivial method=POST action=\"%s\" onSubmit='return %s(this.item.value)'>"
                   "<input type=hidden name=filecmd value=delete><input type=hidden name=item value=\"%s\">"
                   "<input type=hidden name=formToken value=\"%s\">"
                   "<input class=button type=submit value='Delete'></form>",
                   br.absolute ? linkPrefix() : ".", br.dir ? "myConfirmDir" : "myConfirmFile", item.c_str(),
                   formToken().c_str());
      break;
    }
    case wordKey("post"): std::fputs(br.absolute ? linkPrefix() : ".", out); break;
    case wordKey("path"): renPutText(out, browsePath); break;
    default: renUnknown(out, word);
  }
  return 0;
}

int groupDisk(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  if (command == gfaInit) return 0;
  // This group has no loop: the first iteration returns 2, which ends it before the body is shown.
  if (command != gfaInsert && command != gfaTest) return command == gfaIter1 ? 2 : 0;
  diskSetup();
  const bool cdrom = diskInserted && curDisk.personality == DISK_CDROM;
  if (command == gfaTest) {
    bool result = false;
    switch (key) {
      case wordKey("host"): result = diskUSBOkay && !diskHostAlive; break;
      case wordKey("okay"): result = cfgGetN("usbMSDisable") == 0 && hasDisk(); break;
      case wordKey("cdro"): result = cdrom; break;
      case wordKey("disa"): result = cfgGetN("usbMSDisable") != 0; break;
      case wordKey("inse"): result = diskInserted; break;
      case wordKey("usb"): result = diskUSBOkay; break;
      default: return 1;
    }
    // Known test words answer 4 for true and 5 for false; an unknown word has already returned 1.
    return result ? 4 : 5;
  }
  switch (key) {
    case wordKey("imag"):
      if (!diskInserted) {
        std::fputs("N/A", out);
      } else if (cdrom) {
        char url[DISK_URL_MAX + 1];
        diskReadURL(url, sizeof url);
        const std::string target = htmlEscape(url);
        std::fprintf(out, "<a href=\"%s\" target=_blank>%s</a>", target.c_str(), target.c_str());
        const std::string text = url;
        const size_t slash = text.rfind('/');
        if (slash != std::string::npos) {
          // The parent is the text up to and including the last slash, so "a/b/c.iso" gives
          // "a/b/". It is cut before escaping so that the cut cannot split an entity.
          const std::string parent = htmlEscape(text.substr(0, slash + 1));
          std::fprintf(out, " <a href=\"%s\" target=_blank>(parent)</a>", parent.c_str());
        }
      } else {
        // No page serves the image itself: its name, not a link.
        std::fputs(curDisk.personality == DISK_FLOPPY ? "Floppy" : "Ramdisk", out);
      }
      break;
    case wordKey("size"): {
      // The product is computed in 64 bits, so a large disk does not wrap around.
      const uint64_t bytes = static_cast<uint64_t>(curDisk.blockSize) * curDisk.numBlocks;
      if (!diskInserted || bytes == 0) std::fputs("N/A", out);
      else if (bytes / 1024 < 1441) std::fprintf(out, "%s KiBytes", commas(bytes / 1024).c_str());
      else std::fprintf(out, "%s MiBytes", commas(bytes / (1024 * 1024)).c_str());
      break;
    }
    case wordKey("inse"): std::fputs(diskInserted ? "Inserted" : "Ejected", out); break;
    case wordKey("type"): {
      const char* type = "N/A";
      if (diskInserted) {
        switch (curDisk.personality) {
          case DISK_FLOPPY: type = "Floppy"; break;
          case DISK_CDROM: type = "CD-ROM ISO-image"; break;
          case DISK_HARDDISK: type = "Generic RAM disk"; break;
          default: type = "Unknown";
        }
      }
      std::fputs(type, out);
      break;
    }
    case wordKey("acce"):
      std::fputs(!diskInserted ? "N/A" : curDisk.writable ? "Read-write" : "Read-only", out);
      break;
    case wordKey("used"): std::fputs(commas(diskUsed).c_str(), out); break;
    case wordKey("free"): std::fputs(commas(diskFree).c_str(), out); break;
    case wordKey("dump"): {
      const bool image = ::access(unitPath(DISK_IMAGE_PATH).c_str(), F_OK) == 0;
      std::fprintf(out, "working=%d\nhostAlive=%d\n", diskUSBOkay, diskHostAlive);
      std::fprintf(out, "inserted=%d\n", diskInserted);
      std::fprintf(out, "type=%d\nwriteable=%d\n", static_cast<int>(curDisk.personality), curDisk.writable);
      std::fprintf(out, "blockSize=%d\nnumBlocks=%d\n", static_cast<int>(curDisk.blockSize),
                   static_cast<int>(curDisk.numBlocks));
      std::fprintf(out, "readCount=%d\nwriteCount=%d\n", static_cast<int>(curDisk.blocksRead),
                   static_cast<int>(curDisk.blocksWritten));
      // The image path is printed only when the file exists on the unit; otherwise the line says
      // "/".
      std::fprintf(out, "path=%s\n", image ? DISK_IMAGE_PATH : "/");
      break;
    }
    default: renUnknown(out, word);
  }
  return 0;
}
