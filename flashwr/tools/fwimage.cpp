// Test-image builder: makes images and bundles with the writer's trailer and
// signs them with a private key, for the tests and the simulated unit.
//   fwimage item -o OUT -i DATA [-c CONTENTS] [-d DEVICE] [-F FLAGS] [-H HWTYPE] [-t DATE]
//   fwimage bundle -o OUT [-c CONTENTS] [-F FLAGS] [-t DATE] ITEM...
//   fwimage sign -k KEY.pem FILE          (writes FILE.sig)
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flashwr/flashwr.h"

namespace {
// Exits with status 2 if the file cannot be opened, so callers need no check. An empty file gives
// an empty vector.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fwimage: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

void spill(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers both opening and writing: a stream that failed to open stays in its failed
  // state through write.
  if (!out) {
    std::fprintf(stderr, "fwimage: cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

// Takes the trailer by value and fills in what depends on the data. trailerEncode adds the
// trailer's own CRC.
void appendTrailer(std::vector<uint8_t>& bytes, fileTrailer_t t) {
  t.magic = TRAILER_MAGIC;
  // The stored size counts the trailer too: 1000 data bytes give 1000 + TRAILER_SIZE. Size and CRC
  // must be taken before the insert below, while bytes holds only the data.
  t.size = static_cast<uint32_t>(bytes.size() + TRAILER_SIZE);
  t.dataCrc = flashCrc(0, bytes);
  uint8_t raw[TRAILER_SIZE];
  trailerEncode(t, raw);
  bytes.insert(bytes.end(), raw, raw + TRAILER_SIZE);
}

// Returns the exit status for main: 0, or 2 after printing an error.
int sign(const std::string& keyPath, const std::string& file) {
  FILE* k = std::fopen(keyPath.c_str(), "r");
  if (!k) return std::fprintf(stderr, "fwimage: cannot read %s\n", keyPath.c_str()), 2;
  EVP_PKEY* key = PEM_read_PrivateKey(k, nullptr, nullptr, nullptr);
  std::fclose(k);
  if (!key) return std::fprintf(stderr, "fwimage: %s is no private key\n", keyPath.c_str()), 2;
  const std::vector<uint8_t> data = slurp(file);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  std::vector<uint8_t> signature;
  // No digest is named, as keys like Ed25519 require, and the data is signed in one call. The
  // first EVP_DigestSign has no output buffer and only reports the space needed.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
    // The second call sets length to the bytes really written, which may be fewer than first
    // reported.
    signature.resize(length);
  }
  // Both are freed before the result is looked at, so failure releases them too. A null context is
  // allowed here.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::fprintf(stderr, "fwimage: signing failed\n"), 2;
  spill(file + SIGNATURE_SUFFIX, signature);
  return 0;
}

// The target needs width + 1 bytes. Longer text is cut to width; strncpy fills shorter text up
// with zeros.
void copyText(char* to, size_t width, const std::string& from) {
  std::strncpy(to, from.c_str(), width);
  to[width] = 0;
}

int usage() {
  std::fprintf(stderr,
               "use: fwimage item -o OUT -i DATA [-c CONTENTS] [-d DEVICE] [-F FLAGS] [-H HWTYPE] [-t DATE]\n"
               "     fwimage bundle -o OUT [-c CONTENTS] [-F FLAGS] [-t DATE] ITEM...\n"
               "     fwimage sign -k KEY.pem FILE\n");
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string out, input, key;
  fileTrailer_t t;
  int c;
  // Skips the mode word, so getopt starts at the first option.
  optind = 2;
  while ((c = getopt(argc, argv, "o:i:c:d:F:H:t:k:")) != -1) {
    switch (c) {
      case 'o': out = optarg; break;
      case 'i': input = optarg; break;
      case 'c': copyText(t.contents, TRAILER_DESC_SIZE, optarg); break;
      case 'd': copyText(t.device, TRAILER_DEVICE_SIZE, optarg); break;
      // Base 0 accepts decimal and 0x hex alike: 768 and 0x300 are the same flags.
      case 'F': t.flags = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 0)); break;
      case 'H': t.hwType = static_cast<uint8_t>(optarg[0]); break;
      case 't': t.date = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 0)); break;
      case 'k': key = optarg; break;
      default: return usage();
    }
  }
  // Handled before the check for -o, because sign derives its output name from the input file.
  if (mode == "sign") return optind + 1 == argc && !key.empty() ? sign(key, argv[optind]) : usage();
  if (out.empty()) return usage();
  std::vector<uint8_t> bytes;
  if (mode == "item") {
    if (input.empty() || optind != argc) return usage();
    bytes = slurp(input);
  } else if (mode == "bundle") {
    if (optind == argc) return usage();
    // Each item goes in whole, with its own trailer, so a reader can step back from one trailer to
    // the one before it.
    for (int i = optind; i < argc; i++) {
      const std::vector<uint8_t> item = slurp(argv[i]);
      bytes.insert(bytes.end(), item.begin(), item.end());
    }
    // Added to the flags from -F, not put in their place. It must be set before the outer trailer
    // is encoded.
    t.flags |= TF_BUNDLE;
  } else {
    return usage();
  }
  appendTrailer(bytes, t);
  spill(out, bytes);
  return 0;
}
