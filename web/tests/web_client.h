// A browser stand-in for the tests that talk to a running unit's web
// server with curl: its session cookie, the form token of its pages, plain
// and multipart posts, and the answer's headers.
#pragma once
#include <regex>
#include <string>
#include <vector>

#include "sandbox_harness.h"
#include "unit_suite.h"

namespace webtest {
inline std::string header(const std::string& answer, const std::string& name) {
  std::smatch m;
  return std::regex_search(answer, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)) ? m[1].str() : "";
}

inline std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The message an answer carries.
inline std::string message(const std::string& answer) { return percentDecode(header(answer, "X-QM-Message")); }

// The body of an answer (after the first empty line).
inline std::string body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// One browser. It talks to the running suite's unit unless given another.
struct webClient {
  const runningUnit* unit = webtest::unit.get();
  std::string key;  // "" before a login

  std::string request(const std::string& path, const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"-s", "-i"};
    if (!key.empty()) args.insert(args.end(), {"-H", "Cookie: LoginSession=" + key});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(unit->web() + path);
    std::string out;
    curl(args, &out);
    return out;
  }
  std::string get(const std::string& path) const { return request("nph-panel.cgi/" + path, {}); }
  std::string post(const std::string& page, const std::string& form) const {
    return request("nph-panel.cgi/" + page,
                   {"--data-binary", form, "-H", "Content-Type: application/x-www-form-urlencoded"});
  }
  std::string token() const {
    std::smatch m;
    const std::string page = get("prefs.html");
    return std::regex_search(page, m, std::regex("name=\"formToken\" value=\"([0-9a-f]+)\"")) ? m[1].str() : "";
  }
  std::string postWithToken(const std::string& page, const std::string& form) const {
    return post(page, form + "&formToken=" + token());
  }
  // A multipart post: each entry a curl -F argument ("name=value",
  // "file=@PATH;filename=NAME"), in form order.
  std::string upload(const std::string& page, const std::vector<std::string>& parts) const {
    std::vector<std::string> args;
    for (const std::string& p : parts) args.insert(args.end(), {"-F", p});
    return request("nph-panel.cgi/" + page, args);
  }
  std::string login(const std::string& user, const std::string& password) {
    const std::string answer = post("frameset.html", "login_username=" + user + "&login_password=" + password);
    std::smatch m;
    const std::string cookie = header(answer, "Set-Cookie");
    if (std::regex_search(cookie, m, std::regex("LoginSession=([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+)"))) key = m[1].str();
    return answer;
  }
};
}  // namespace webtest
