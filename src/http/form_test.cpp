#include "http/form.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::http {
namespace {

Request post(std::string content_type, std::string body, std::string query = "") {
  Request r;
  r.method = "POST";
  r.raw_query = std::move(query);
  r.headers.Add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(Form, MultipartValuesAndFiles) {
  Form f = ParseForm(post("multipart/form-data; boundary=\"b-1\"",
                          "--b-1\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nd1\r\n"
                          "--b-1\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nd2\r\n"
                          "--b-1\r\nContent-Disposition: form-data; name=\"thumbnail\"; filename=\"a.jpg\"\r\n"
                          "Content-Type: image/jpeg\r\n\r\nJPEG\r\n"
                          "--b-1\r\nContent-Disposition: form-data; name=\"thumbnail\"; filename=\"b.jpg\"\r\n\r\nSECOND\r\n"
                          "--b-1--\r\n",
                          "device_id=fromquery&external_id=fromquery"));
  EXPECT_EQ(f.Value("device_id"), "d1");   // first value wins
  EXPECT_EQ(f.Value("external_id"), "");   // the query string is never read
  EXPECT_EQ(f.Value("thumbnail"), "");     // a file part is no value
  EXPECT_EQ(f.File("device_id"), nullptr); // and a value no file
  const FormFile* t = f.File("thumbnail");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->filename, "a.jpg");
  EXPECT_EQ(t->content_type, "image/jpeg");
  EXPECT_EQ(t->data, "JPEG");
}

TEST(Form, URLEncoded) {
  struct Case {
    std::string body;
    std::string key;
    std::string want;
  } cases[] = {
      {"city=New+York&x=1", "city", "New York"},
      {"a=%E5%8C%97%2B%26", "a", "北+&"},
      {"a=1&a=2", "a", "1"},
      {"a=1&&b=2", "b", "2"},
      {"flag&b=2", "flag", ""},
      {"a==x", "a", "=x"},
  };
  for (const auto& c : cases) {
    Form f = ParseForm(post("application/x-www-form-urlencoded; charset=UTF-8", c.body));
    EXPECT_EQ(f.Value(c.key), c.want) << c.body;
    EXPECT_EQ(f.File(c.key), nullptr);
  }
}

// A body given as a view into a larger text is read to the view's end and
// no further (found by fuzzing: the URL library measured it with strlen).
TEST(Form, URLEncodedViewEndsWhereItSays) {
  const std::string text = "a=1&b=2&c=3";
  auto f = ParseFormBody("application/x-www-form-urlencoded", std::string_view(text).substr(0, 7));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value.Value("b"), "2");
  EXPECT_EQ(f.value.Value("c"), "");
}

// Anything that is not a well-formed form body reads as an empty form.
TEST(Form, EmptyOnOtherTypesAndMalformedBodies) {
  struct Case {
    std::string content_type;
    std::string body;
  } cases[] = {
      {"application/json", "{\"a\":\"1\"}"},
      {"text/plain", "a=1"},
      {"", "a=1"},
      {"application/x-www-form-urlencoded", "a=%zz&b=2"},   // bad escape
      {"application/x-www-form-urlencoded", "a=1&b=%4"},    // short escape
      {"application/x-www-form-urlencoded", "a=b c"},       // raw blank
      {"application/x-www-form-urlencoded", "city=\xe5\x8c\x97"},  // raw UTF-8
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"},
      {"multipart/form-data", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b--"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseFormBody(c.content_type, c.body).ok()) << c.content_type << " " << c.body;
    Form f = ParseForm(post(c.content_type, c.body));
    EXPECT_TRUE(f.empty()) << c.content_type << " " << c.body;
    EXPECT_EQ(f.Value("a"), "");
  }
}

}  // namespace
}  // namespace kestrum::http
