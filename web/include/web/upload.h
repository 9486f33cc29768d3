// File uploads through the browser (multipart forms), the certificate
// install and the start of a firmware write.
#pragma once
#include <string>

// A larger body is refused before any of it is read.
inline constexpr long UPLOAD_MAX_BYTES = 64L * 1024 * 1024;

// Handles a multipart body of `length` bytes on standard input; always 0,
// the outcome in formMessage, the page, redirectURL or backURL.
int doUpload(std::string& page, const std::string& query, long length);

// Checks an uploaded certificate (server: key and certificate; CA: the
// certificate) and installs it at `target` (a unit path under /setup) with
// the mode of its kind; 0, or -1 with *failure set.
int installCertificate(bool server, const std::string& file, const char* target, std::string* failure);

// Starts `flashwr` on the image in the background, its progress going to
// /var/progress.
void startFlashWrite(const std::string& file);
