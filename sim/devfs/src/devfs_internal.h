// Shared inside the device filesystem: the FUSE operation table, the inode
// table and the set of requests in flight.
#pragma once
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <string>

#include "ksvc/ksvc.h"

extern const fuse_lowlevel_ops devfsOperations;

// Inode numbers for node paths ("" is the root, 1). Numbers are never reused.
fuse_ino_t devfsInode(const std::string& path);
// The path of an inode handed out before; false for an unknown number.
bool devfsInodePath(fuse_ino_t ino, std::string* path);

// Releases every file still open (the mount stops under its users), as its opener.
void devfsReleaseAll();

// Tasks of requests being served, so that a stop can interrupt them.
void devfsRequestBegin(kTask* task);
void devfsRequestEnd(kTask* task);
// Signals every request in flight and every one that starts from now on.
void devfsInterruptAll();
// Back to normal, for the next mount in this process.
void devfsInterruptReset();
