// Form pairs, URL coding, base64 and the escapes, as tables of cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/form.h"

namespace {
// One case of findFormVar: the raw form text, the name asked for and the expected answer. Where
// found is 0 the loop moves on before it looks at value, so the null in those rows is a filler and
// not a check.
struct lookupCase {
  const char* name;
  const char* form;
  const char* key;
  int found;
  const char* value;  // null: bare name
};

TEST(Form, LookupFindsTheFirstPairByExactName) {
  const lookupCase cases[] = {
      {"first of two", "a=1&b=2&a=3", "a", 1, "1"},
      {"later pair", "a=1&bb=2", "bb", 1, "2"},
      {"prefix is not the name", "ab=1&a=2", "a", 1, "2"},
      {"bare name", "x&a=1", "x", 1, nullptr},
      {"empty value", "a=&b=1", "a", 1, ""},
      {"absent", "a=1", "b", 0, nullptr},
      {"names are not decoded", "a%20b=1", "a b", 0, nullptr},
  };
  for (const auto& c : cases) {
    // Both outputs start at values no lookup here gives. A bare name such as "x" in "x&a=1" then
    // passes only if findFormVar itself writes null; a pointer it left alone would still be 1.
    const char* value = reinterpret_cast<const char*>(1);
    size_t length = 12345;
    EXPECT_EQ(findFormVar(c.form, c.key, &value, &length), c.found) << c.name;
    if (!c.found) continue;
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.name;
    } else {
      // A fatal check, since the next line would build a string from a null pointer, which is
      // undefined. The string is made from pointer and length, so the test relies on no terminator
      // after the value.
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_EQ(std::string(value, length), c.value) << c.name;
    }
  }
}

TEST(Form, CopyOutDecodesOrGivesTheDefault) {
  char fallback[] = "default";
  struct {
    const char* form;
    const char* key;
    const char* want;
  } cases[] = {
      {"a=hello+world%21", "a", "hello world!"},
      {"a=", "a", ""},
      {"a", "a", ""},
      {"b=1", "a", "default"},
  };
  for (const auto& c : cases) {
    char* got = copyOut(c.form, c.key, fallback);
    EXPECT_STREQ(got, c.want) << c.form;
    // fallback is an array on the stack and must not reach free, so the pointer is compared first;
    // an empty result is left alone as well.
    if (got != fallback && *got) std::free(got);
  }
}

TEST(Form, WalkAndSplit) {
  const char* form = "a=1%2B1&flag&c=x+y";
  const char* at = form;
  std::vector<std::pair<std::string, std::string>> seen;
  char *name, *value;
  // A return of 0 means a pair was handed out and at has moved on. Name and value belong to the
  // caller, who frees them; for the bare "flag" the value is null, which free accepts but a
  // std::string does not.
  while (nextFormPair(form, &at, &name, &value) == 0) {
    seen.emplace_back(name, value ? value : "<none>");
    std::free(name);
    std::free(value);
  }
  const std::vector<std::pair<std::string, std::string>> want = {{"a", "1+1"}, {"flag", "<none>"}, {"c", "x y"}};
  EXPECT_EQ(seen, want);

  formPair_t pairs[2];
  // The form has three pairs and the array room for two: the result is 2 and "c=x+y" is left out.
  ASSERT_EQ(splitFormPairs(form, pairs, 2), 2);
  EXPECT_STREQ(pairs[0].value, "1%2B1");  // split does not decode
  EXPECT_EQ(pairs[1].value, nullptr);
  freeFormPairs(pairs, 2);
}

// A percent sign counts as an escape only with two hex digits behind it; otherwise it stays as
// text. In "%%41" the first sign is followed by "%4", so it is kept, and "%41" then gives "A".
TEST(Url, DecodeAndEncode) {
  const struct {
    const char* in;
    const char* out;
  } decodes[] = {
      {"%2B", "+"},       {"+", " "},         {"a%41b", "aAb"},  {"100%", "100%"},
      {"%4", "%4"},       {"%zz1", "%zz1"},   {"%%41", "%A"},    {"a%0Ab", "a\nb"},
  };
  for (const auto& c : decodes) EXPECT_EQ(urlDecode(c.in), c.out) << c.in;

  // "&" and "=" pass through unchanged, so the separators of a whole query survive the encoder,
  // while a "+" must become "%2b" because a bare plus decodes to a space. Bytes above 0x7f come
  // out as two lower-case hex digits.
  const struct {
    const char* in;
    const char* out;
  } encodes[] = {
      {"/a b:c", "%2fa+b%3ac"},
      {"Az09&=", "Az09&="},
      {"+#%?", "%2b%23%25%3f"},
      {"\r\n\x80\xff", "%0d%0a%80%ff"},
  };
  for (const auto& c : encodes) EXPECT_EQ(urlEncode(c.in), c.out) << c.in;
}

TEST(Base64, EncodeMatchesTheStandard) {
  const struct {
    std::string in;
    char sep;
    std::string out;
  } cases[] = {
      {"abc", 0, "YWJj"},
      {"a", 0, "YQ=="},
      {"ab", 0, "YWI="},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    char* got = base64Encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), c.sep);
    EXPECT_STREQ(got, c.out.c_str()) << c.in;
    std::free(got);
  }
  // 57 bytes are 76 characters: the separator goes before the 73rd only.
  std::string in(57, '\xff');
  char* got = base64Encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), '\n');
  std::string text(got);
  std::free(got);
  // 57 bytes are 19 groups of three, so 76 characters and one separator. That find and rfind agree
  // on 72 shows there is no second one.
  ASSERT_EQ(text.size(), 77u);
  EXPECT_EQ(text.find('\n'), 72u);
  EXPECT_EQ(text.rfind('\n'), 72u);
}

TEST(Base64, DecodeNeverWritesPastTheBuffer) {
  const struct {
    const char* name;
    const char* text;
    size_t size;
    std::string want;
  } cases[] = {
      {"room to spare", "YWJj", 16, "abc"},
      {"output exactly fills", "YWJjZGVm", 6, "abcde"},  // 6 bytes: five and the terminator
      {"output larger than buffer", "YWJjZGVm", 4, "abc"},
      {"fill characters are zero bits", "YQ==", 8, std::string("a\0\0", 3)},
      {"broken group stops", "YWJj!!!!", 16, "abc"},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> buffer(c.size + 4, 0xAA);  // guard bytes after the buffer
    const int n = base64Decode(c.text, buffer.data(), c.size);
    // The count leaves out the terminator, and the string is built by length because "YQ=="
    // decodes to "a" and two zero bytes, where a C string would end after the first.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), n), c.want) << c.name;
    EXPECT_EQ(buffer[n], 0) << c.name;
    for (size_t g = c.size; g < buffer.size(); g++) EXPECT_EQ(buffer[g], 0xAA) << c.name << ": byte " << g;
  }
}

TEST(Html, TextHelpers) {
  char quoted[] = "\"hello\" world";
  char* p = quoted;
  stripQuotes(&p);
  EXPECT_STREQ(p, "hello");

  // "<B>" and "</B>" are let through, but the "<" of "a<b " and of "<script>" is replaced.
  char text[64] = "a<b <B>x</B> <script>";
  escapeLessThan(text, sizeof text);
  EXPECT_STREQ(text, "a&lt;b <B>x</B> &lt;script>");
  // Each "&lt;" takes four bytes, so two with a terminator would need nine. One fits in eight, and
  // the rest of the text is dropped rather than cut inside an entity.
  char small[8] = "<<<<";
  escapeLessThan(small, sizeof small);
  EXPECT_STREQ(small, "&lt;");  // cut to fit; never past the buffer

  // The control byte at the end of the input leaves nothing in the output.
  EXPECT_EQ(htmlEscape("<img src=x onerror='a&b'>\"\x01"), "&lt;img src=x onerror=&#39;a&amp;b&#39;&gt;&quot;");
  EXPECT_EQ(jsEscape("a'b\"c\\</script>"), "a\\u0027b\\u0022c\\u005c\\u003c/script\\u003e");
  // Leading blanks and letter case do not hide the script scheme. A link that is accepted still
  // has its quotes escaped, so it can stand inside an attribute.
  EXPECT_EQ(safeLink("javascript:alert(1)"), "#");
  EXPECT_EQ(safeLink(" JavaScript:x"), "#");
  EXPECT_EQ(safeLink("http://unit/a?b=\"c\""), "http://unit/a?b=&quot;c&quot;");
  EXPECT_EQ(safeLink("/nph-panel.cgi/status.html"), "/nph-panel.cgi/status.html");
}
}  // namespace
