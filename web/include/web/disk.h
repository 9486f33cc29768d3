// The virtual-disk pages: the disk and browse groups, downloads from the
// disk's browse URL, the browse and disk forms, and the mtools helpers the
// upload handler shares. Everything inside the image goes through the disk
// client's mtools runner (no shell; paths that climb out are refused).
#pragma once
#include <cstdio>
#include <string>

// The directory the browse group lists ("/" when none was given).
extern std::string browsePath;
// Set when the page is "browse.html/...": the listing's links may be relative.
extern bool browseRelativeLinks;

// The whole `mdir` listing of a disk path (with an optional option word)
// in *text; false when mdir failed or the path was refused.
bool runToString(const char* option, const std::string& path, std::string* text);
// Copies a local file into the disk at `diskPath`; 0 or -1.
int mcopyIn(const char* localFile, const std::string& diskPath);
// Copies a file of the disk into the open descriptor; 0 or -1 (no such file).
int mcopyOut(const std::string& diskPath, int fd);

// For page names "browse.html..." and "browse.txt...": 0 when the page is a
// listing (browsePath set), 1 when it names a file of the disk and its
// download is ready for diskSendDownload, -1 when no such file exists.
int diskCheckUrl(const std::string& page);
// Sends the prepared download as an attachment (never rendered by the
// browser as a page of this unit's origin).
void diskSendDownload(FILE* out, const std::string& cookie);

int doBrowseForm(const char* form, std::string& message);
int doDiskForm(const char* form, std::string& message, std::string& page);
