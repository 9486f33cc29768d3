// The online upgrade request: the unit describes itself to the upgrade
// server and either fetches the answer itself (then writes it through the
// flash writer, signature and all) or gives the browser a form that posts
// the same request. The description travels only in a POST body, never in
// a URL.
#pragma once
#include <string>

// The configuration key holding the upgrade server's base address
// ("https://host[:port]"); UPGRADE_SERVER_DEFAULT when it is unset.
inline constexpr const char* UPGRADE_SERVER_KEY = "upgradeServer";
inline constexpr const char* UPGRADE_SERVER_DEFAULT = "https://upgrades.example.com";
// Where the request goes on that server; the signature of the image it
// answers with is at the same place plus ".sig".
inline constexpr const char* UPGRADE_PATH = "/cgi-bin/mirel/upgrade2.cgi/firmware";
// The form field of the POST body carrying the base64 description.
inline constexpr const char* UPGRADE_FIELD = "request";
// The transport's exit status for "nothing newer on the server".
inline constexpr int FETCH_NOTHING_NEWER = 99;

// SHA-1 of the file's text as 40 lower-case hexadecimal digits into out
// (41 bytes); -1 when the file cannot be read or has 9 characters or fewer.
int fileSha1Hex(char out[41], const char* path);

// The unit's description for the server (one line, fields separated by
// blanks) into *line; -1 when the FPGA, the kernel version or the host key
// cannot be read.
int upgradeDescription(int wantfile, std::string* line);

// The request for the newest software (wantfile 0) or the unit's own
// branding file (1). With fetchNow the unit fetches the image with the
// `fetch` program and starts the flash writer on it (page "flashwr.html");
// without it, or when the server cannot be reached, the page becomes
// "download.html" whose form posts the request from the browser. Always 0:
// every outcome is the message or the page.
int upgradeRequest(int wantfile, int fetchNow, std::string& message, std::string& page);

// For "download.html": the address its form posts to and the field's value;
// both "" unless this request prepared a browser download.
const std::string& upgradeFormAction();
const std::string& upgradeFormRequest();
