// Checks every request passes before it reaches a session: the name the
// browser addressed the unit by, NUL bytes in form values, and the pages
// only administrators may see.
#pragma once
#include <string_view>

// True when the Host header names this unit: one of its own addresses (the
// address the request came in on, its interface and configured addresses,
// and loopback, which is how a forwarded or tunnelled connection arrives),
// "localhost", or its host name (alone or with its domain). Any port. A
// missing header (HTTP/1.0) passes: only a browser sends one, always.
bool hostIsOwn(std::string_view host);
// True when URL-encoded text holds an encoded NUL ("%00"), which would cut
// the value it is in.
bool hasEncodedNul(std::string_view text);
// True for the pages that the menu offers to administrators only (the page
// name as renOpenPage opens it).
bool adminOnlyPage(std::string_view file);
// The framing headers: the unit's pages may be framed only by the unit's
// own frameset; anything else (the frameset, the sign-in page, files and
// command answers) by no page at all.
inline constexpr const char* NO_FRAMING = "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
inline constexpr const char* OWN_FRAMING =
    "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";
