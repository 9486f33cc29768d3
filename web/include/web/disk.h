// The virtual-disk pages: the disk and browse groups, downloads from the
// disk's browse URL, the browse and disk forms, and the mtools helpers the
// upload handler shares. Everything inside the image goes through the disk
// client's mtools runner (no shell; paths that climb out are refused).
#pragma once
#include <sys/types.h>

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
// Starts copying a file of the disk out: the reading end of a pipe that
// mcopy's output goes to (its child in *child, to be waited for; it exits 0
// when the whole file was sent), or -1 when no copy could be started.
int mcopyPipe(const std::string& diskPath, pid_t* child);

// For page names "browse.html..." and "browse.txt...": 0 when the page is a
// listing (browsePath set), 1 when it names a file of the disk and its
// download is ready for diskSendDownload, -1 when no such file exists.
int diskCheckUrl(const std::string& page);
// Sends the prepared download as an attachment (never rendered by the
// browser as a page of this unit's origin).
void diskSendDownload(FILE* out, const std::string& cookie);

int doBrowseForm(const char* form, std::string& message);
int doDiskForm(const char* form, std::string& message, std::string& page);
