// The serial console's network menu: addresses, DHCP, bridging, machine name,
// admin password, recovery, ping and the service list. Changes stay in the
// live table until committed with W.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/procsvc.h"
#include "common/tf.h"
#include "common/util.h"
#include "hw/cfgcheck.h"
#include "hw/config.h"
#include "hw/netcfg.h"
#include "hw/oem.h"
#include "hw/sysfiles.h"
#include "setup.h"

namespace {

// True while the live table holds changes that were not saved. commit() refuses to work without
// it, and drawScreen() does not refresh the table while it is set, so code that changes a setting
// must set it too.
bool pending = false;
uint32_t pingAddress = 0;
bool pingAddressSet = false;

// One typed line (at most max characters); false at end of input.
bool readAnswer(char* buf, int max) {
  std::fflush(stdout);
  return readline(buf, max) >= 0;
}

// A typed line without echo.
bool readSecret(char* buf, int max) {
  termios saved;
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  const bool ok = readAnswer(buf, max);
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputs("\n", stdout);
  return ok;
}

[[noreturn]] void endOfInput() {
  std::fflush(stdout);
  std::exit(0);
}

// Also serves as a pause: it waits for a line, so the text can be read before the screen is drawn
// again.
void message(const char* text) {
  std::printf("\n%s\n\nPress Enter to continue...", text);
  char buf[8];
  if (!readAnswer(buf, 7)) endOfInput();
}

std::string dotted(uint32_t address) { return ipToStr(address); }

// The address prompt; false when the line ended the input.
void addressPrompt(const char* label, const char* key, uint32_t* into = nullptr) {
  // Repeats until an answer is valid. An empty line keeps the current value and leaves pending
  // alone. With into set, the value goes there and the configuration is not touched; otherwise it
  // is stored under key, and only then is there something to commit.
  while (true) {
    const uint32_t current = into ? *into : cfgGetN(key);
    std::printf("\n%s [%s]: ", label, dotted(current).c_str());
    char buf[20];
    if (!readAnswer(buf, 19)) endOfInput();
    const char* text = trimL(static_cast<const char*>(buf));
    uint32_t value;
    if (*text == '\0') return;
    if (std::strcmp(text, "0") == 0) {
      value = 0;
    } else if (text[0] == '/') {
      char* end;
      const long bits = std::strtol(text + 1, &end, 10);
      // Rejects a slash without digits, text after the number, and lengths outside 1 to 32. The
      // missing /0 needs no entry of its own, as a plain 0 gives the same value.
      if (end == text + 1 || *end || bits < 1 || bits > 32) {
        std::printf("\nBad mask-style. Try again with /24.\n");
        continue;
      }
      // For /24, shifting right leaves 0x000000ff and the inversion gives 0xffffff00. /32 is
      // handled apart because shifting a 32-bit value by 32 is undefined.
      value = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    } else if (!isDottedQuad(text) || strToIP(text, &value) != 0) {
      std::printf("\nBad IP address. Try again.\n");
      continue;
    }
    if (into) *into = value;
    else cfgSetN(key, value);
    if (!into) pending = true;
    return;
  }
}

void machineNamePrompt() {
  while (true) {
    std::printf("\n%s [%s]: ", "Machine name", cfgGet("hostname"));
    char buf[32];
    if (!readAnswer(buf, 31)) endOfInput();
    // The characters are checked one at a time so that the message can name the first one refused.
    // An empty answer passes the loop and keeps the old name.
    const char* bad = nullptr;
    for (const char* p = buf; *p && !bad; ++p)
      if (cfgCheckValue("hostname", std::string_view(p, 1))) bad = p;
    if (bad) {
      std::printf("\nSorry, '%c' is not allowed in this string.\n", *bad);
      continue;
    }
    if (*buf) {
      cfgSet("hostname", buf);
      pending = true;
    }
    return;
  }
}

bool confirm(const char* action) {
  std::printf("\nAre you sure you want to %s?\n", action);
  std::printf("Type YES if you want to do this (anything else to abort): ");
  char buf[10];
  if (!readAnswer(buf, 9)) endOfInput();
  // Only upper-case YES counts. Anything else shows the abort message here, so callers simply do
  // nothing on false.
  if (std::strcmp(buf, "YES") == 0) return true;
  message("Aborted.");
  return false;
}

// The console lines give the menu without a login, so the commands that hand
// out the whole unit (a root shell, the configuration with its secrets, a new
// admin password) ask for the current admin password when one is set.
bool adminPasswordGiven() {
  const char* password = cfgGet("passwd");
  // With no password set there is nothing to ask for, and the command goes ahead.
  if (!*password) return true;
  std::printf("\nAdmin password: ");
  char buf[32];
  if (!readSecret(buf, 31)) endOfInput();
  if (std::strcmp(buf, password) == 0) return true;
  message("Wrong password. Nothing done.");
  return false;
}

void masterPassword() {
  // The current password is asked for before the new one is read twice. A mismatch changes
  // nothing, and an empty new password needs its own YES. The new one goes only into the live
  // table and is lost unless W commits it.
  if (!adminPasswordGiven()) return;
  char first[32], second[32];
  std::printf("\nNew master password: ");
  if (!readSecret(first, 31)) endOfInput();
  std::printf("  Again, to confirm: ");
  if (!readSecret(second, 31)) endOfInput();
  if (std::strcmp(first, second) != 0) {
    message("Two passwords didn't match; Nothing changed.");
    return;
  }
  // The confirmation is reached only for an empty password, as a non-empty one ends the condition
  // early.
  if (!*first && !confirm("use an EMPTY password?!")) return;
  cfgSet("passwd", first);
  pending = true;
  message("Master password changed.");
}

void ping() {
  // The first ping proposes the default gateway; later ones propose the address used last.
  if (!pingAddressSet) {
    pingAddress = cfgGetN("gateway");
    pingAddressSet = true;
  }
  addressPrompt("Ping which IP address (10 packets)", nullptr, &pingAddress);
  std::printf("\n");
  std::fflush(stdout);
  char command[48];
  // The command is built from the parsed address and not from the typed text. At most it is 11
  // characters plus 15 for the address, well within the buffer.
  std::snprintf(command, sizeof command, "ping -c 10 %s", dotted(pingAddress).c_str());
  systemX(command);
  message("\nDone.");
}

void commit() {
  if (!pending) {
    message("Nothing to commit yet. Doing nothing.");
    return;
  }
  char why[160];
  // The settings are checked as a whole before anything is written, because single prompts accept
  // values that do not fit together. On a failure the edits stay pending and can be corrected.
  if (!verifyNetworkConfig(why, sizeof why)) {
    message((std::string(why) + "\nPlease correct...").c_str());
    return;
  }
  std::printf("Writing... ");
  std::fflush(stdout);
  // When saving fails, pending stays set, so W can be tried again and is not answered with
  // "Nothing to commit".
  if (updateCfgSave() != 0) {
    std::printf("Failed!\n");
    message("Unchanged!");
    return;
  }
  pending = false;
  std::printf("Done.\n");
  std::printf("Applying settings...\n");
  std::fflush(stdout);
  // The system files are updated only after the save succeeded, so the running settings do not get
  // ahead of the stored ones.
  updateCfgFiles(1);
  std::printf("Done.\n");
  message("Changes commited.");
}

// The keys must come in the order of kRows, since name, default and current port are matched by
// index alone. On the WAN side only ssh has a default port, 22; the others default to 0, which
// means disabled.
void serviceTable(const char* const keys[6], bool wan) {
  static constexpr const char* kRows[6] = {
      "ssh     Secure Shell                ", "http    Web redirector (to https)   ",
      "snmp    SNMP Agent (UDP)            ", "https   SSL Encrypted web control   ",
      "vnc     VNC/RFB Protocol Server     ", "rfbs    SSL-tunnelled VNC           "};
  static constexpr const char* kDefaults[6] = {"22", "80", "161", "443", "5900", "15900"};
  std::printf("\nService Description                 Default Current Port\n"
              "------- --------------------------- ------- ------------\n");
  for (int i = 0; i < 6; ++i) {
    const char* def = wan ? (i == 0 ? "22" : "0") : kDefaults[i];
    std::printf("%s%-8s%d\n", kRows[i], def, static_cast<int>(cfgGetN(keys[i])));
  }
}

void serviceList() {
  static constexpr const char* kLan[6] = {"sshdPort", "httpPort", "snmpPort", "httpsPort", "vncPort", "rfbsPort"};
  static constexpr const char* kWan[6] = {"sshd2Port", "http2Port", "snmp2Port", "https2Port", "vnc2Port", "rfbs2Port"};
  std::printf("\nUse the web interface to change these values. Services with\n");
  std::printf("a zero port number are disabled.\n");
  // Under DHCP the address printed is asked from oemGetEth0Addr(), because the stored ip setting
  // is ignored then.
  const bool dhcp = cfgGetN("dhcpEnable") != 0;
  std::printf("\nLAN: Primary Ethernet port (%s%s):\n", dhcp ? "DHCP: " : "",
              dotted(dhcp ? oemGetEth0Addr() : cfgGetN("ip")).c_str());
  serviceTable(kLan, false);
  if (hasEthernetOption) {
    std::printf("\n\nWAN: Secondary Ethernet port (%s):\n", dotted(cfgGetN("ip2")).c_str());
    serviceTable(kWan, true);
  }
  std::printf("\n\nLocalhost (127.0.0.1):  (internal access only)\n");
  // This table is fixed text and does not follow the configuration.
  std::printf("\nService Description                 Current Port\n------- --------------------------- ------------\n"
              "http    The real web server         80\nsnmp    SNMP Agent (UDP)            161 \n"
              "vnc     VNC/RFB Protocol Server     5900\n");
  message("");
}

void printMac(const char* label, const uint8_t* m) {
  std::printf("%s(%02x:%02x:%02x:%02x:%02x:%02x)\n", label, m[0], m[1], m[2], m[3], m[4], m[5]);
}

void drawScreen() {
  houseKeeping();
  // The uncommitted edits live in the same table, so it is refreshed only while there are none.
  if (!pending) readConfigUpdate();
  // Both the oem record and its product name may be missing; the title then starts with an empty
  // name.
  const char* product = oem && oem->product ? oem->product : "";
  std::string title = std::string(product) + " Network Setup";
  const std::string rule(title.size(), '-');
  std::printf("\n%s\n%s\n%s\n", rule.c_str(), title.c_str(), rule.c_str());
  std::printf("\nNOTE: This interface is used to set network parameters and perform\n"
              "certain recovery procedures, but the majority of setup and\n"
              "configuration can only be done using the web interface.\n\n");
  const bool dhcp = cfgGetN("dhcpEnable") != 0;
  const bool bridge = cfgGetN("bridgeEnable") != 0;
  printMac("Primary Ethernet Port (LAN)     ", unitMacAddress);
  if (dhcp) {
    std::printf("  DHCP is enabled. Current lease information:\n");
    dhcpUpdate(0);
  } else {
    std::printf("    D.H.C.P.: Disabled\n");
  }
  // A gateway of zero means that none is set and is printed as a word instead of 0.0.0.0.
  const uint32_t gateway1 = cfgGetN("gateway1");
  std::printf("  IP Address: %s\n", dotted(cfgGetN("ip")).c_str());
  std::printf("     Netmask: %s\n", dotted(cfgGetN("netmask")).c_str());
  std::printf("     Gateway: %s\n", gateway1 ? dotted(gateway1).c_str() : "Disabled");
  std::printf("   Broadcast: %s\n", dotted(cfgGetN("bcast")).c_str());
  if (hasEthernetOption) {
    std::printf("\n");
    printMac("Secondary Ethernet Port (WAN)   ", unitMacAddress2);
    // A bridged port has no address settings of its own in use, so only its MAC address is shown.
    if (!bridge) {
      const uint32_t gateway2 = cfgGetN("gateway2");
      std::printf("  IP Address: %s\n", dotted(cfgGetN("ip2")).c_str());
      std::printf("     Netmask: %s\n", dotted(cfgGetN("netmask2")).c_str());
      std::printf("     Gateway: %s\n", gateway2 ? dotted(gateway2).c_str() : "Disabled");
      std::printf("   Broadcast: %s\n", dotted(cfgGetN("bcast2")).c_str());
    }
  }
  std::printf("\n");
  if (hasEthernetOption) std::printf(bridge ? "Ethernet bridge: Enabled\n" : "Ethernet bridge: Disabled\n");
  std::printf("   Machine name: %s\n", cfgGet("hostname"));
  const uint32_t gateway = cfgGetN("gateway");
  std::printf("Default Gateway: %s", gateway ? dotted(gateway).c_str() : "<none>");
  if (dhcp && dhcpDefGateway) std::printf("  (DHCP: %s)", dotted(dhcpDefGateway).c_str());
  std::printf("\n\n");

  // These marks stand in front of the commands whose values are ignored at the moment; the notes
  // at the bottom of the screen explain them.
  const char d = dhcp ? '*' : ' ';
  const char w = bridge ? '#' : ' ';
  std::printf("\nCommands (press one key, then Enter):\n");
  std::printf(dhcp ? "    D - Disable DHCP, and use fixed IP address.\n" : "    D - Enable DHCP for dynamic IP address.\n");
  std::printf(" %c  I - Set IP address.\n", d);
  std::printf(" %c  N - Set netmask.\n", d);
  std::printf(" %c  G - Set network gateway.\n", d);
  std::printf(" %c  B - Set broadcast address (optional).\n", d);
  std::printf("    GW - Set default gateway.\n");
  if (hasEthernetOption) {
    std::printf(" %c  I2 - Set IP address (WAN).\n", w);
    std::printf(" %c  N2 - Set netmask (WAN).\n", w);
    std::printf(" %c  G2 - Set default gateway (WAN).\n", w);
    std::printf(" %c  B2 - Set broadcast address (WAN, optional).\n", w);
    std::printf("    E - Ethernet bridging (enable or disable).\n");
  }
  std::printf("    M - Change machine name (DHCP client name).\n");
  std::printf("    H - Reset/disable firewall, TCP ports, SNMP, RADIUS.\n");
  std::printf("    F - Reset everything to factory defaults.\n");
  std::printf("    S - Change system admin password.\n");
  std::printf("    P - Send ICMP ping packets (testing purposes).\n");
  std::printf("    ? - Show TCP/IP ports and servers enabled.\n");
  std::printf("    R - Revert to current settings (undo changes).\n");
  std::printf("%3s W - Commit changes to configuration.\n", pending ? ">>>" : "");
  std::printf("\n");
  if (dhcp) std::printf(" *  -> These values ignored due to DHCP.\n");
  if (bridge && hasEthernetOption) std::printf(" #  -> These values ignored since bridging is enabled.\n");
  if (pending) std::printf("    NOTE: Your changes are still pending.\n");
}

}  // namespace

// Returns 0 on Q and at end of input. Q, the two password-protected commands and Z are accepted
// although drawScreen() does not list them.
int networkMenu() {
  bool redraw = true;
  while (true) {
    if (redraw) drawScreen();
    // Set anew on each round, so a command has to ask for the short form. The address and name
    // prompts do, which lets several values be entered in a row without the whole screen in
    // between.
    redraw = true;
    std::printf("\nChoice: ");
    char line[4];
    if (!readAnswer(line, 3)) return 0;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    // The first character is tested so that line[1] is not relied on after an empty answer. With
    // "I2" this is true and the prompts work on the WAN keys.
    const bool wan = line[0] && line[1] == '2';
    switch (c) {
      case '\0': case ' ': case '\r': case '\n': break;
      case 'D': {
        const bool on = cfgGetN("dhcpEnable") == 0;
        cfgSetN("dhcpEnable", on ? 1 : 0);
        if (!on) dhcpUpdate(0);
        pending = true;
        message(on ? "DHCP has been enabled." : "DHCP has been disabled.");
        break;
      }
      case 'I':
        addressPrompt(wan ? "Secondary (WAN) IP Address" : "IP Address", wan ? "ip2" : "ip");
        redraw = false;
        break;
      case 'N':
        addressPrompt(wan ? "Secondary (WAN) Netmask" : "Netmask", wan ? "netmask2" : "netmask");
        // The broadcast address depends on the netmask, so it is worked out again after the
        // prompt; the argument is 1 for the WAN port and 0 for the LAN port.
        recalcBCast(wan ? 1 : 0);
        redraw = false;
        break;
      case 'G':
        // Only the first character was turned to upper case, so both forms of the second are
        // accepted. This comes before the WAN test because GW is a setting of its own.
        if (line[1] == 'W' || line[1] == 'w')
          addressPrompt("Default gateway (or 0.0.0.0 for none)", "gateway");
        else if (wan)
          addressPrompt("Secondary (WAN) Gateway (or 0.0.0.0)", "gateway2");
        else
          addressPrompt("Network gateway (or 0.0.0.0 for none)", "gateway1");
        redraw = false;
        break;
      case 'B':
        addressPrompt(wan ? "Secondary (WAN) Broadcast" : "Broadcast", wan ? "bcast2" : "bcast");
        redraw = false;
        break;
      case 'E':
        cfgSetN("bridgeEnable", cfgGetN("bridgeEnable") ? 0 : 1);
        pending = true;
        break;
      case 'M':
        machineNamePrompt();
        redraw = false;
        break;
      case 'H':
        if (confirm("erase firewall, network ports, RADIUS config")) {
          netRecover(0);
          pending = true;
        }
        break;
      case 'F':
        if (confirm("erase all settings, user accounts, everything")) {
          factoryDefaults();
          pending = true;
          message("Restored all settings to factory defaults (but you\ncan still restore old settings, until committed).");
        }
        break;
      case 'S': masterPassword(); break;
      case 'P': ping(); break;
      case '?': serviceList(); break;
      case 'R':
        // Reading the configuration again replaces the edited table, so nothing is left to commit.
        readConfig();
        pending = false;
        message("All changes have been undone.");
        break;
      case 'W': commit(); break;
      case 'Q': std::fflush(stdout); return 0;
      case '!':
        if (adminPasswordGiven()) {
          // Text still in the buffer would otherwise appear only after the shell has ended, in the
          // wrong place.
          std::fflush(stdout);
          systemX("/bin/sh");
        }
        break;
      case '>':
        if (adminPasswordGiven()) {
          std::fflush(stdout);
          cfgWriteFile(nullptr);
          message("Done.");
        }
        break;
      case 'Z':
        // Prints a rising number once a second and never goes back to the menu; only ending the
        // process stops it.
        for (int n = 0;; ++n) {
          std::printf("\nSystem is working fine: %04d\n", n);
          std::fflush(stdout);
          sleep(1);
        }
      default: message("Unknown command. Try again");
    }
  }
}
