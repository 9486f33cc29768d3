// The .blt file: big-endian width, height and a zero word, then the pixels.
// Files come from the brand folder and are checked against their own length
// and the image limits before anything is allocated or copied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/byteorder.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/unitroot.h"
#include "rfbs/blt.h"

namespace {

constexpr size_t HEADER_BYTES = 12;

bool readAll(int fd, uint8_t* buf, size_t n) {
  while (n) {
    ssize_t got = read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

blt_t* bltLoad(const char* path) {
  std::string file = unitPath(path);
  fdCloser f{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return nullptr;
  struct stat st;
  uint8_t header[HEADER_BYTES];
  if (fstat(f.fd, &st) < 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < HEADER_BYTES ||
      !readAll(f.fd, header, HEADER_BYTES)) {
    logIt(LOG_PRIO_LOCAL0_ERR, "bltLoad: %s: not an image file", path);
    return nullptr;
  }
  uint32_t w = loadBe32(header), h = loadBe32(header + 4);
  // Sides are checked before they are multiplied, so the product cannot wrap.
  if (w < 1 || w > BLT_MAX_SIDE || h < 1 || h > BLT_MAX_SIDE ||
      static_cast<size_t>(st.st_size) - HEADER_BYTES < size_t{w} * h) {
    logIt(LOG_PRIO_LOCAL0_ERR, "bltLoad: %s: bad image size %ux%u for %lld bytes", path, w, h,
          static_cast<long long>(st.st_size));
    return nullptr;
  }
  size_t n = size_t{w} * h;
  auto* img = static_cast<blt_t*>(std::malloc(sizeof(blt_t) + n));
  if (!img) _pdie(__func__, "malloc failed");
  // The file may have shrunk since fstat: a short read refuses it.
  if (!readAll(f.fd, img->pixels, n)) {
    std::free(img);
    logIt(LOG_PRIO_LOCAL0_ERR, "bltLoad: %s: short image file", path);
    return nullptr;
  }
  img->w = static_cast<int32_t>(w);
  img->h = static_cast<int32_t>(h);
  img->capacity = 0;  // loaded once and kept: never resized or freed by the toolkit
  return img;
}

int bltSave(const char* path, const blt_t* img) {
  if (img->w < 0 || img->h < 0) return -1;
  uint8_t header[HEADER_BYTES];
  storeBe32(header, static_cast<uint32_t>(img->w));
  storeBe32(header + 4, static_cast<uint32_t>(img->h));
  storeBe32(header + 8, 0);
  std::string file = unitPath(path);
  fdCloser f{open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return -1;
  if (!writeAll(f.fd, header, HEADER_BYTES) ||
      !writeAll(f.fd, img->pixels, static_cast<size_t>(img->w) * img->h))
    return -1;
  return 0;
}
