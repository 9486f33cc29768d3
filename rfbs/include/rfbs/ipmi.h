// The in-view IPMI sensor window and the host power commands sent through
// the outside IPMI service. Every session process talks to the service over
// a connection of its own (made on first use in that process), so requests of
// different viewers never interleave; a request that fails drops the
// connection and the next one connects anew.
#pragma once

#include "rfbs/win.h"

struct vncClient_t;

// In the server before the sessions are forked: whether the service answers.
void ipmiSetup();
// 1 when the service answered at set-up (the "IPMI" buttons show), else 0.
int ipmiAvailable();
// One power command: 'f' off, 'c' cycle, 'r' reset, anything else on.
// 0 when the service carried it out; -1 when there is no service or it did
// not answer (or answered anything but done): callers must then say the
// command failed.
int ipmiCommand(int c);

// Opens the sensor window of the session (nothing when there is no service).
void ipmiStartWindow(vncClient_t* vc);
// The same as a window action (the toolbar's and the main menu's "IPMI").
void ipmiStartWindow(winObj_t* obj, winEvent_t* ev);
// Re-reads the values (full: the status too) and sets the time.
void ipmiUpdateWindow(int send, int full);
void ipmiRefresh(winObj_t* obj, winEvent_t* ev);
// A sensor's name was clicked: its value in the information window.
void ipmiSensorInfo(winObj_t* obj, winEvent_t* ev);

inline constexpr int IPMI_REFRESH_MS = 5000;
// Lines of sensors the window holds at most.
inline constexpr int IPMI_MAX_LINES = 40;

// Test access: the session's window (null until opened), and forgetting all
// state: the window is destroyed, the connection closed.
win_t* ipmiWindow();
void ipmiDiscard();
