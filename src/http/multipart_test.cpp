/*
 * Checks the multipart reader through its public calls: boundary extraction, a table of whole
 * bodies, the same table under different chunkings, the limits, running time and the lasting
 * effect of an error. The table in bodyCases feeds two tests, so a case added there is also run at
 * every split position. Tests that build a MultipartParser themselves pass the boundary XyZ
 * directly, while the others take it from kCT, and the bodies are written for that boundary. Where
 * a test looks at the Error from Feed, true means failure.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrum::http {
namespace {

// A part rendered as "name|file?|filename|content-type|data" for compact
// expectations.
std::string show(const MultipartPart& p) {
  // The fields are joined without escaping, so a '|' inside a name or the data would make an
  // expectation ambiguous.
  return p.name + "|" + (p.is_file ? "file" : "field") + "|" + p.filename + "|" + p.content_type + "|" + p.data;
}

std::vector<std::string> showAll(const std::vector<MultipartPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(show(p));
  return out;
}

// The table pins both sides of the length limit, 70 bytes accepted and 71 refused, and shows that
// parameter names match in any case while the boundary value keeps its own.
TEST(MultipartBoundary, FromContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // "" = error expected
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},
      {"Multipart/Form-Data;BOUNDARY=xyz", "xyz"},
      {"multipart/form-data; charset=utf-8; Boundary=\"q\\\"x\"", "q\"x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=\"unterminated", ""},
      {"multipart/form-data; boundary=a; boundary=b", ""},  // ambiguous
      {"multipart/form-data; boundary=\"a\rb\"", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"text/plain; boundary=abc", ""},
  };
  for (const auto& c : cases) {
    auto r = MultipartBoundary(c.content_type);
    // An empty boundary can stand for failure because a successful call never returns one.
    if (c.boundary.empty()) {
      EXPECT_FALSE(r.ok()) << c.content_type;
    } else {
      // ASSERT ends the test at the first unexpected refusal, so the comparison below runs only on
      // a real value.
      ASSERT_TRUE(r.ok()) << c.content_type << ": " << r.error.message();
      EXPECT_EQ(r.value, c.boundary) << c.content_type;
    }
  }
}

// The boundary must stay the same as the one passed to MultipartParser in the split test, which
// compares both ways of parsing.
const std::string kCT = "multipart/form-data; boundary=XyZ";

// When ok is false, parts stays empty and is not compared; the table test checks instead that a
// refused body yields no parts.
struct BodyCase {
  const char* what;
  std::string body;
  bool ok;
  std::vector<std::string> parts;  // show() of each part when ok
};

// Several refusals come from a less obvious place than their label suggests. With no blank line
// after the headers, "value" is never examined as a header: the double CRLF is not found, and the
// body fails in Finish as ending inside a part. With LF-only line ends the first delimiter still
// matches, thanks to the CRLF the parser puts in front, and the LF after it is the malformed
// delimiter line. The JPEG bytes contain CRLF--X, a near-miss that must come back as data.
std::vector<BodyCase> bodyCases() {
  return {
      {"field and file part",
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
       "1\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"thumbnail\"; filename=\"t \\\"1\\\".jpg\"\r\n"
       "Content-Type: image/jpeg\r\n\r\n"
       "\xff\xd8\r\n--X\r\n\xff\xd9\r\n"
       "--XyZ--\r\n",
       true,
       {"a|field|||1", "thumbnail|file|t \"1\".jpg|image/jpeg|\xff\xd8\r\n--X\r\n\xff\xd9"}},
      {"repeated field kept in order",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nfirst\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nsecond\r\n--XyZ--",
       true,
       {"a|field|||first", "a|field|||second"}},
      {"preamble and epilogue ignored, padding after delimiter",
       "this is a preamble\r\n--XyZ \t\r\ncontent-disposition: FORM-DATA; name=\"a\"\r\n\r\n"
       "v\r\n--XyZ--  trailing\r\nepilogue --XyZ\r\ngarbage",
       true,
       {"a|field|||v"}},
      {"empty value, empty filename is still a file",
       "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n--XyZ--\r\n",
       true,
       {"e|field|||", "f|file|||"}},
      {"folded header line",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--XyZ--\r\n",
       true,
       {"a|field|||v"}},
      {"part without headers is skipped",
       "--XyZ\r\n\r\nanonymous\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--\r\n",
       true,
       {"a|field|||v"}},
      {"part without name or not form-data is skipped",
       "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n"
       "--XyZ\r\nContent-Disposition: attachment; name=b\r\n\r\ny\r\n"
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nz\r\n--XyZ--\r\n",
       true,
       {}},
      {"no parts at all", "--XyZ--\r\n", true, {}},
      {"empty body", "", false, {}},
      {"no delimiter", "just text", false, {}},
      {"missing close delimiter",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ\r\n", false, {}},
      {"truncated mid-part", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nval", false, {}},
      {"truncated in headers", "--XyZ\r\nContent-Disposition: form-da", false, {}},
      {"no blank line after headers",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nvalue\r\n--XyZ--\r\n", false, {}},
      {"header line without colon",
       "--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n--XyZ--\r\n", false, {}},
      {"unterminated quote in disposition",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--\r\n", false, {}},
      {"garbage after a delimiter", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZjunk\r\n--XyZ--",
       false, {}},
      {"bare LF inside the header block",
       "--XyZ\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\nv\r\n--XyZ--\r\n", false, {}},
      {"padding before a close delimiter's dashes", "--XyZ \t--\r\n", false, {}},
      {"LF-only line ends are refused",
       "--XyZ\nContent-Disposition: form-data; name=a\n\nv\n--XyZ--\n", false, {}},
  };
}

TEST(MultipartParser, Table) {
  for (const auto& c : bodyCases()) {
    auto r = ParseMultipart(kCT, c.body);
    // The parser's message is added only when it refused the body, which tells why a case expected
    // to pass did not.
    EXPECT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : ": " + r.error.message());
    if (c.ok && r.ok()) {
      EXPECT_EQ(showAll(r.value), c.parts) << c.what;
    }
    // A failure in mid-body must not hand out the parts completed before it.
    if (!r.ok()) {
      EXPECT_TRUE(r.value.empty()) << c.what;
    }
  }
}

// Every body of the table, split in two at every position and also fed one
// byte at a time, parses exactly as when fed whole.
TEST(MultipartParser, AnySplitGivesTheSameResult) {
  for (const auto& c : bodyCases()) {
    auto whole = ParseMultipart(kCT, c.body);
    // Both ends are included, so an empty first chunk and an empty second chunk are tried as well.
    // In between, the cut falls inside each delimiter, CRLF pair and header line once.
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
      MultipartParser p("XyZ");
      (void)p.Feed(std::string_view(c.body).substr(0, cut));  // a failure shows in Finish
      (void)p.Feed(std::string_view(c.body).substr(cut));
      auto r = p.Finish();
      // Only success and the parts are compared, not the error text.
      ASSERT_EQ(r.ok(), whole.ok()) << c.what << " cut at " << cut;
      EXPECT_EQ(showAll(r.value), showAll(whole.value)) << c.what << " cut at " << cut;
    }
    MultipartParser p("XyZ");
    // Each view covers a loop variable that is gone after the round; this works because Feed
    // copies the byte into its buffer before it returns.
    for (char ch : c.body) (void)p.Feed(std::string_view(&ch, 1));
    auto r = p.Finish();
    EXPECT_EQ(r.ok(), whole.ok()) << c.what << " byte by byte";
    EXPECT_EQ(showAll(r.value), showAll(whole.value)) << c.what << " byte by byte";
  }
}

// Builds n well-formed fields named f plus the close delimiter, so the number of parts is the only
// thing that can get the body refused.
std::string tinyParts(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n";
  return body + "--XyZ--\r\n";
}

TEST(MultipartParser, PartCap) {
  auto start = std::chrono::steady_clock::now();
  // The parser gives up at the 1001st delimiter line, so the remaining parts are never parsed.
  auto refused = ParseMultipart(kCT, tinyParts(10000));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.message(), "multipart: too many parts");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Exactly 1000 parts must pass: the limit is the highest count allowed, and the close delimiter
  // is not counted as a part.
  auto at_cap = ParseMultipart(kCT, tinyParts(1000));
  ASSERT_TRUE(at_cap.ok()) << at_cap.error.message();
  EXPECT_EQ(at_cap.value.size(), 1000u);

  // Skipped parts count too.
  MultipartLimits limits;
  // The three parts below have no headers and would yield nothing, yet the third one exceeds the
  // limit of 2.
  limits.max_parts = 2;
  EXPECT_FALSE(ParseMultipart(kCT, "--XyZ\r\n\r\na\r\n--XyZ\r\n\r\nb\r\n--XyZ\r\n\r\nc\r\n--XyZ--", limits).ok());
}

TEST(MultipartParser, HeaderCap) {
  MultipartLimits limits;
  limits.max_header_bytes = 100;
  // The header block is 40 bytes for the disposition line and 209 for the X-Pad line, 249 in all
  // against a limit of 100. It arrives complete, so it is refused by its measured length.
  std::string big = "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(200, 'p') +
                    "\r\n\r\nv\r\n--XyZ--\r\n";
  EXPECT_FALSE(ParseMultipart(kCT, big, limits).ok());
  // An endless header block is refused as soon as it passes the cap, without
  // waiting for the body to end.
  MultipartParser p("XyZ", limits);
  // Three header bytes are pending after this call, and 203 after the next, still without a blank
  // line: the limit has to act on an unfinished block.
  EXPECT_FALSE(p.Feed("--XyZ\r\nX: ").operator bool());
  EXPECT_TRUE(p.Feed(std::string(200, 'h')).operator bool());
}

// A large part fed in small pieces, and a body of many parts fed whole, are
// both handled in linear time (a rescan per chunk or per part would take
// minutes here).
TEST(MultipartParser, LargeBodiesAreLinear) {
  // The 32 MiB go in as 8192 chunks of 4096 bytes. Searching all buffered data again for each
  // chunk would make the work grow with the square of the size.
  std::string data(32 << 20, 'a');
  for (size_t i = 0; i < data.size(); i += 97) data[i] = '\r';  // near-misses of the delimiter
  std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
  std::string tail = "\r\n--XyZ--\r\n";
  auto start = std::chrono::steady_clock::now();
  MultipartParser p("XyZ");
  ASSERT_FALSE(p.Feed(head));
  for (size_t i = 0; i < data.size(); i += 4096) ASSERT_FALSE(p.Feed(std::string_view(data).substr(i, 4096)));
  ASSERT_FALSE(p.Feed(tail));
  auto r = p.Finish();
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(r.value.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 32 MiB strings, as EXPECT_EQ
  // would.
  EXPECT_TRUE(r.value[0].data == data);

  // About 4 MiB in a single Feed, with 1000 parts, the most the default limit lets through. Here
  // the cost to watch is moving the rest of the buffer once per part.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\n" + std::string(4096, 'v') + "\r\n";
  many += "--XyZ--";
  auto m = ParseMultipart(kCT, many);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value.size(), 1000u);
  // The clock was started before the first half, so the bound covers both bodies, including
  // building the second one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(MultipartParser, PaddingCap) {
  MultipartLimits limits;
  limits.max_header_bytes = 100;
  MultipartParser p("XyZ", limits);
  EXPECT_FALSE(p.Feed("--XyZ").operator bool());
  // The blanks come one per call, so the count has to survive between chunks. The 100th is still
  // within the limit and the 101st, fed below, is refused.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(p.Feed(" ").operator bool());
  EXPECT_TRUE(p.Feed(" ").operator bool());
}

TEST(MultipartParser, ErrorIsSticky) {
  MultipartParser p("XyZ");
  // The header line has no colon. The next chunk would be a proper end for the part, yet Feed must
  // go on returning the error and Finish must fail as well.
  EXPECT_TRUE(p.Feed("--XyZ\r\nbad header\r\n\r\n").operator bool());
  EXPECT_TRUE(p.Feed("v\r\n--XyZ--\r\n").operator bool());
  EXPECT_FALSE(p.Finish().ok());
}

}  // namespace
}  // namespace kestrum::http
