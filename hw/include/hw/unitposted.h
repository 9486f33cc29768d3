// Requests other processes (the web pages, the terminal client) post into a
// unit's record of the serial-unit table for the hub daemon:
// control bits (break, hang-up, settings written) and counts of settings
// writes and IPMI starts. Poster and daemon change them with atomic
// read-modify-write operations, so a bit set while the daemon clears the
// ones it sent is never lost.
#pragma once
#include <cstdint>

#include "hw/unittable.h"

// Sets control bits (UNIT_CTL_*) for the daemon to send.
void unitPostCtl(unitInfo_t* unit, uint8_t bits);
// The control bits waiting now.
uint8_t unitPendingCtl(const unitInfo_t* unit);
// Clears the bits that were sent, keeping any posted since.
void unitClearCtl(unitInfo_t* unit, uint8_t bits);

// One more settings write or IPMI start asked for.
void unitPostNv(unitInfo_t* unit);
void unitPostIpmi(unitInfo_t* unit);
// Takes one request off a count (never below 0); the count before.
uint8_t unitTakeNv(unitInfo_t* unit);
uint8_t unitTakeIpmi(unitInfo_t* unit);
uint8_t unitPendingNv(const unitInfo_t* unit);
uint8_t unitPendingIpmi(const unitInfo_t* unit);
