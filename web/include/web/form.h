// Text helpers of the web interface: name=value pairs of a form body or query
// string, URL decoding and encoding, base64, and the escapes that keep outside
// text from becoming mark-up, script or a link of another scheme.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Form pairs are "name=value" or a bare "name", joined by "&"; values are
// URL-encoded, names are compared as they stand.

// 1 when a pair named `name` exists (the first one counts), else 0. For a pair
// with "=", *value points into `form` and *length runs to the next "&" or the
// end; for a bare name *value is null and *length is left alone.
int findFormVar(const char* form, const char* name, const char** value, size_t* length);
// The decoded value of the first pair named `name`, in a new text the caller
// frees; "" (a literal, not to be freed) for a bare name or an empty value;
// `fallback` when the name is absent.
char* copyOut(const char* form, const char* name, char* fallback);
// The pair starting at *position; *position moves past its "&". *name is a new
// undecoded text, *value a new decoded text or null for a bare name (both
// freed by the caller). 0, or -1 at or past the end of the text.
int nextFormPair(const char* form, const char** position, char** name, char** value);
struct formPair_t {
  char* name;
  char* value;  // null for a bare name
};
// Splits the whole text into at most `max` pairs (new undecoded texts).
// Returns the number of pairs.
int splitFormPairs(const char* form, formPair_t* pairs, int max);
void freeFormPairs(formPair_t* pairs, int count);

// Copies input to output (unless they are the same buffer) and decodes it in
// place: "+" is a blank, "%" and two hexadecimal digits a byte. A "%" without
// two hexadecimal digits after it stays as it is.
void decodeURLEncoding(const char* input, char* output);
// URL-encodes input into a separate output of 3 * strlen(input) + 1 bytes.
void encodeURLEncoding(const char* input, char* output);
std::string urlEncode(std::string_view input);
std::string urlDecode(std::string_view input);

// Standard base64 in a new text the caller frees; a nonzero separator goes
// before every 72-character group after the first.
char* base64Encode(const unsigned char* bytes, size_t count, char separator);
// Decodes whole four-character groups into at most size - 1 bytes and ends the
// output with a zero byte (so it always stays inside the buffer). Returns the
// number of bytes written before the zero byte, or -1 for a zero size.
int base64Decode(const char* text, unsigned char* output, size_t size);

// When *text begins with a double quote: cuts at its last double quote and
// moves *text past the first.
void stripQuotes(char** text);
// In place: every "<" not followed by an upper-case letter or "/" becomes
// "&lt;"; the buffer holds `size` bytes and the result is cut to fit.
void escapeLessThan(char* text, size_t size);

// Outside text as HTML text or attribute value: & < > " ' are replaced by
// character references, control characters other than TAB, LF and CR dropped.
std::string htmlEscape(std::string_view text);
// Outside text inside a quoted JavaScript string literal: backslash, quotes,
// "<", ">", "&" and control characters as \uXXXX escapes.
std::string jsEscape(std::string_view text);
// A link taken from outside: kept (HTML-escaped) when it is relative or an
// http/https address, otherwise "#".
std::string safeLink(std::string_view url);
