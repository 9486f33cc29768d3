// The renderer's syntax, skip stack and loops, and its own groups, rendered
// in process into memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cgi_harness.h"
#include "common/tf.h"
#include "web/render.h"
#include "web/request.h"

namespace {
// Renders short template strings in process and compares the text that comes out with the text
// expected. The fixture first resets the renderer, the settings, the request and the session,
// because these are process-wide and would otherwise carry over from one test to the next. A test
// then fills the settings, query or environment its templates read; tests with many inputs keep
// them in a table and name the case that fails. The content type test works on files instead: it
// makes pages in a temporary working directory, opens them by name and asks the renderer for type,
// length and path.
class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    renReset();
    cfgResetAll();
    request = requestInfo_t{};
    curSession = nullptr;
  }
};

struct renderCase {
  const char* name;
  const char* templ;
  const char* want;
};

TEST_F(Render, Syntax) {
  cfgSet("hostname", "unit1");
  // In the cut command, "cfg." with 26 letters and "0" makes 31 characters. The first 29 end at
  // "y", so "z0" is left over as plain text.
  const renderCase cases[] = {
      {"two carets are one caret", "a^^b", "a^b"},
      {"insert", "[^cfg.hostname^]", "[unit1]"},
      {"command cut after 29 characters",
       "^cfg.abcdefghijklmnopqrstuvwxyz0^", "z0^"},  // the rest is text; its caret opens an empty command
      {"unknown group", "^nosuch.word^x", "[group 'nosuch' not found]x"},
      {"unknown group in a test does not skip", "^?nosuch.w^shown^/nosuch.w^", "[group 'nosuch' not found]shown[group 'nosuch' not found]"},
      {"true test shows", "^?test.x^yes^/test.x^.", "yes."},
      {"negated true test skips", "^?!test.x^no^/test.x^.", "."},
      {"test of a missing argument skips", "^?args.zz^no^/args.zz^.", "."},
      {"else branch by a repeated test", "^?args.zz^A^?!args.zz^B^/args.zz^", "B"},
      {"nested skip ends at its own end", "^?args.zz^a^?test.x^b^/test.x^c^/args.zz^d", "d"},
      {"unknown word", "^test.what^", "['what' unknown]"},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not once per case, so the reset here keeps a skip or loop left by
    // one template out of the next.
    renReset();
    EXPECT_EQ(cgitest::renderText(c.templ), c.want) << c.name;
  }
}

TEST_F(Render, Loops) {
  // Five user numbers are in range but only 1 and 3 have a name. The loop passes over the gaps:
  // idx2 counts the rows shown (1, 2) while idx gives the user's own number (1, 3).
  cfgSet("numusers", "5");
  cfgSet("user_1_name", "ann");
  cfgSet("user_3_name", "bob");
  const renderCase cases[] = {
      {"test loop runs nine times, then never", "^*test^^test.num^,^.test^|^*test^x^.test^|",
       "1-1,1-2,1-3,1-4,1-5,1-6,1-7,1-8,1-9,||"},
      {"users loop skips undefined numbers and counts from 1", "^*users^^users.idx2^=^users.idx^:^users.name^ ^.users^end",
       "1=1:ann 2=3:bob end"},
      {"empty loop shows nothing and what follows", "^*uses^row^.uses^after", "after"},
      {"a loop inside a skipped block does not run", "^?args.zz^^*users^r^.users^^/args.zz^done", "done"},
  };
  for (const auto& c : cases) {
    renReset();
    EXPECT_EQ(cgitest::renderText(c.templ), c.want) << c.name;
  }
}

TEST_F(Render, ClosedTestsDoNotFillTheStack) {
  // Seventeen different words of one group, each closed by its own end.
  std::string templ;
  // The next test shows that seventeen tests left open break the limit, so this one passes only if
  // each end gives its level back. The bodies print i % 10: 0 to 9, then 0 to 6.
  for (int i = 0; i < 17; i++) {
    const std::string word = "w" + std::to_string(100 + i);
    templ += "^?test." + word + "^" + std::to_string(i % 10) + "^/test." + word + "^";
  }
  EXPECT_EQ(cgitest::renderText(templ + "!"), "01234567890123456!");
  EXPECT_EQ(renFindGroup("test")->skipDepth, 0);
}

TEST_F(Render, SeventeenOpenTestsAreABrokenInvariant) {
  std::string templ;
  for (int i = 0; i < 17; i++) templ += "^?test.w" + std::to_string(100 + i) + "^";
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its standard
  // error, so the exit does not end the test program.
  EXPECT_EXIT(cgitest::renderText(templ), ::testing::ExitedWithCode(1), "skipDepth <= MAX_SKIP_NESTING");
}

TEST_F(Render, CfgGroup) {
  cfgSet("idleTimeout", "600");
  cfgSet("enabled", "1");
  cfgSet("ip", "167772161");
  cfgSet("mode", "Fast");
  cfgSet("level", "16");
  cfgSet("pw", "abc");
  cfgSet("note", "<b>\"hi\"</b>");
  const renderCase cases[] = {
      {"minutes", "^cfg.idleTimeout-6^", "10"},
      {"selected by text", "^cfg.mode-Ofast^|^cfg.mode-Oslow^", "SELECTED|"},
      {"checked", "^cfg.enabled-c^|^cfg.enabled-n^", "CHECKED|"},
      {"hex", "^cfg.level-h^", "0x10"},
      {"address", "^cfg.ip-i^", "10.0.0.1"},
      {"selected by number", "^cfg.level-o0x10^|^cfg.level-o15^", "SELECTED|"},
      {"stars", "^cfg.pw-p^|^cfg.none-p^", "********|&nbsp;"},
      {"decimal", "^cfg.level-s^", "16"},
      {"decimal, empty for the default", "^cfg.level-d^|^cfg.none-d^", "16|"},
      {"a secret's placeholder", "^cfg.pw-e^|^cfg.none-e^", "set; left empty it stays as it is|not set"},
      {"unknown format", "^cfg.level-z^", "[unknown format: z]"},
      {"values are text, not mark-up", "^cfg.note^", "&lt;b&gt;&quot;hi&quot;&lt;/b&gt;"},
      {"test", "^?cfg.enabled^on^/cfg.enabled^^?cfg.none^off^/cfg.none^", "on"},
  };
  for (const auto& c : cases) EXPECT_EQ(cgitest::renderText(c.templ), c.want) << c.name;

  cfgResetAll();
  cfgSet("user_1_pass", "secret");
  cfgSet("passwd", "admin-secret");
  cfgSet("hostname", "<i>u</i>");
  const std::string listing = cgitest::renderText("^*cfg^^cfg.k^=^cfg.v^;^.cfg^");
  EXPECT_NE(listing.find("user_1_pass=xXx;"), std::string::npos) << listing;
  EXPECT_NE(listing.find("passwd=xXx;"), std::string::npos) << listing;
  // The first semicolon ends the entity &gt; and the second is the template's own separator.
  EXPECT_NE(listing.find("hostname=&lt;i&gt;u&lt;/i&gt;;"), std::string::npos) << listing;
  // "secret" is also part of "admin-secret", so this one search covers both passwords.
  EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
}

TEST_F(Render, ArgsAndHttpGroups) {
  request.hasQuery = true;
  request.query = "name=%3Cscript%3Ealert(1)%3C%2Fscript%3E&flag&e=";
  setenv("HTTP_REFERER", "javascript:alert(1)", 1);
  setenv("PATH_INFO", "/status.html", 1);
  formMessage = "Bad channel number: <b>7</b><BR>Invalid mode: 8<BR><br><br>.. but 1 other changes committed.";
  const renderCase cases[] = {
      {"a message's lines, their text as text", "^http.debu^",
       "Bad channel number: &lt;b&gt;7&lt;/b&gt;<br>Invalid mode: 8<br><br><br>.. but 1 other changes committed."},
      {"decoded and escaped", "^args.name^", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"present without value", "^?args.flag^yes^/args.flag^^?args.e^e^/args.e^", "yese"},
      {"a link of another scheme is refused", "<a href=\"^http.back^\">", "<a href=\"#\">"},
      {"url", "^http.url^", "status.html?name=%3Cscript%3Ealert(1)%3C%2Fscript%3E&amp;flag&amp;e="},
      {"no tunnel", "^http.ciph^", "(none)"},
      {"unknown word", "^http.zzz^", "['zzz' unknown]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cgitest::renderText(c.templ), c.want) << c.name;
  // The fixture resets neither the environment nor formMessage, so both are put back here before
  // another test runs.
  unsetenv("HTTP_REFERER");
  unsetenv("PATH_INFO");
  formMessage.clear();
}

TEST_F(Render, ContentTypes) {
  // Pages are names in the working directory.
  char tmpl[] = "/tmp/render-ct-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // With a null buffer getcwd allocates the string itself, which is why it is freed at the end.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(tmpl), 0);
  const std::string base = "page";
  struct {
    const char* ext;
    const char* type;  // null: the program writes its own
    int templ;
  } cases[] = {
      {"html", "text/html; charset=ISO-8859-1", 1}, {"HTM", "text/html; charset=ISO-8859-1", 0},
      {"txt", "text/plain; charset=ISO-8859-1", 1},  {"png", "image/png", 0},
      {"vnc", "vncviewer/config", 1},                 {"cgi", nullptr, 0},
      {"JPE", "image/jpeg", 0},                        {"xyz", "text/plain; charset=ISO-8859-1", 0},
  };
  for (const auto& c : cases) {
    const std::string path = base + "." + c.ext;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("12345", f);
    std::fclose(f);
    ASSERT_EQ(renOpenPage(path.c_str()), 0) << path;
    if (c.type) EXPECT_STREQ(renContentType(), c.type) << c.ext;
    else EXPECT_EQ(renContentType(), nullptr) << c.ext;
    EXPECT_EQ(renIsTemplate(), c.templ) << c.ext;
    // The file holds five bytes. A raw page reports that length; for other pages the length is -1,
    // since rendering can change the size.
    EXPECT_EQ(renContentLength(), renIsRaw() ? 5 : -1) << c.ext;
    std::remove(path.c_str());
  }
  renReset();
  EXPECT_EQ(renOpenPage("nonexistent.html"), -1);
  // Extra path after the page name is not part of the file's name.
  std::FILE* f = std::fopen("browse.html", "w");
  std::fclose(f);
  EXPECT_EQ(renOpenPage("browse.html/a/b"), 0);
  EXPECT_STREQ(renPath(), "browse.html/a/b");
  renReset();
  std::remove("browse.html");
  EXPECT_EQ(chdir(previous), 0);
  std::free(previous);
  // rmdir removes only an empty directory, so it depends on each page having been deleted above.
  rmdir(tmpl);
}
}  // namespace
