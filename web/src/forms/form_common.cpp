// What the form handlers share: the session's rights, the form token, field
// access, the secret-free copy of a form, saving, and commands run later.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/sessions.h"
#include "common/tf.h"
#include "common/unitroot.h"
#include "common/util.h"
#include "hw/cfgcheck.h"
#include "hw/config.h"
#include "hw/machine.h"
#include "hw/sysfiles.h"
#include "web/form.h"
#include "web/forms.h"
#include "web/request.h"

// Gives the form handlers their common ground: the rights of the session, the form token, field
// lookup, a masked copy of a form, saving and delayed commands. curSession is the shared state;
// without it there are no rights and the token is empty, which formTokenValid() refuses. The save
// helpers return "" on success and a text for the user on failure, so callers test for empty.
webRights sessionRights() {
  if (!curSession) return webRights::none;
  if (curSession->admin) return webRights::admin;
  char key[40];
  if (usesUserKey(curSession, "class", key, sizeof key) == 0 && cfgGetN(key) == 1) return webRights::viewOnly;
  return webRights::user;
}

std::string formToken() {
  if (!curSession) return "";
  static const char label[] = "web form token";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), curSession->key, sizeof curSession->key, reinterpret_cast<const unsigned char*>(label),
            sizeof label - 1, mac, &macLen))
    return "";
  std::string text;
  char hex[3];
  // 16 bytes of the MAC make a token of 32 hex digits.
  for (unsigned int i = 0; i < 16 && i < macLen; i++) {
    std::snprintf(hex, sizeof hex, "%02x", mac[i]);
    text += hex;
  }
  return text;
}

int formTokenValid(const char* form) {
  const std::string want = formToken();
  // formToken() returns "" without a session or when the HMAC fails; without this test an empty
  // field would match it.
  if (want.empty() || !formHas(form, FORM_TOKEN_FIELD)) return 0;
  const std::string got = formField(form, FORM_TOKEN_FIELD);
  // The sizes are compared first because CRYPTO_memcmp reads the given length from both sides. Its
  // running time does not depend on where they differ.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0 ? 1 : 0;
}

// The fallback serves an absent field only; one that is present without a value gives "".
std::string formField(const char* form, const char* name, const char* fallback) {
  const char* value = nullptr;
  size_t length = 0;
  if (!findFormVar(form, name, &value, &length)) return fallback;
  if (!value) return "";
  return urlDecode(std::string_view(value, length));
}

bool formHas(const char* form, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  return findFormVar(form, name, &value, &length) != 0;
}

namespace {
// Field names whose values are secrets: passwords of every form (typed
// password fields end in "-p"/"-P"), the login, the token, keys and
// community strings.
bool secretField(const std::string& rawName) {
  // Decoded first, so that an escaped name such as "%70assword" is still recognised.
  const std::string name = urlDecode(rawName);
  if (name.size() >= 2 && (name.ends_with("-p") || name.ends_with("-P") || name.ends_with("-pn") ||
                           name.ends_with("-px") || name.ends_with("-Pn")))
    return true;
  std::string lower;
  for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pass", "secret", "community", "token", "key", "login_state", "rocom", "rwcom"})
    if (lower.find(word) != std::string::npos) return true;
  if (name == "RO" || name == "RW" || name == "trapCom") return true;
  // The type suffix is cut off to look up the plain key; without a dash the whole name is used.
  return cfgIsSensitive(name.substr(0, name.rfind('-')).c_str()) != 0;
}
}  // namespace

// Pairs keep their order and encoding, and only secret values change: "a=1&b-p=x" becomes
// "a=1&b-p=xXx".
std::string formWithoutSecrets(const std::string& form) {
  std::string out;
  size_t start = 0;
  while (start <= form.size()) {
    size_t amp = form.find('&', start);
    if (amp == std::string::npos) amp = form.size();
    const std::string pair = form.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (!out.empty()) out += '&';
    if (eq != std::string::npos && secretField(pair.substr(0, eq)))
      out += pair.substr(0, eq) + "=xXx";
    else
      out += pair;
    // After the last pair this is size + 1, which ends the loop.
    start = amp + 1;
  }
  return out;
}

// The parent returns at once and can finish its answer while the child waits and then runs the
// command.
void runLater(const char* command, int seconds) {
  const pid_t pid = fork();
  if (pid != 0) return;  // the parent, or no child: nothing runs
  // Keeps the child from holding the server's inherited descriptors below 40 open during its wait.
  for (int fd = 0; fd < 40; fd++) close(fd);
  const int console = open(unitPath("/dev/console").c_str(), O_RDWR);
  if (console >= 0) {
    dup2(console, 0);
    dup2(console, 1);
    dup2(console, 2);
  }
  // Detached from the web server's process group and its wait.
  setsid();
  if (seconds > 0) sleep(static_cast<unsigned>(seconds));
  systemX(machineCommand(command).c_str());
  // _exit() skips the exit handlers and the stdio buffers copied from the parent, which exit()
  // would run and flush a second time.
  _exit(0);
}

std::string saveConfig() {
  return updateCfgSave() == 0 ? "" : "Saving the configuration failed: the change is not kept.";
}

// The system files are written only after the configuration itself was saved.
std::string saveConfigAndFiles() {
  std::string failure = saveConfig();
  if (failure.empty() && updateCfgFiles(0) != 0)
    failure = "The configuration was saved, but the system files could not all be written.";
  return failure;
}
