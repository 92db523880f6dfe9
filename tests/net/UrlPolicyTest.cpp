// The one URL rule of every request: https to a named host, plain http to this machine only.
#include <gtest/gtest.h>

#include "net/UrlPolicy.h"

TEST(UrlPolicy, OnlyHttpsOrPlainHttpToThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com/v1", true},
      {"https://huggingface.co/x", true},
      {"HTTPS://api.example.com/", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.200.3.4/x", true},
      {"http://localhost:1/", true},
      {"http://LocalHost:99/x", true},
      {"http://[::1]:9/", true},
      {"http://[0:0:0:0:0:0:0:1]:9/", true},
      {"http://example.com/", false},
      {"http://huggingface.co/x", false},
      {"http://10.0.0.1/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost.example.com/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
      // No host, however forgiving a parser may be about the slashes.
      {"https:///nohost", false},
      {"https:/nohost", false},
      {"http:///127.0.0.1/x", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(UrlPolicy::isAllowed(url), allowed) << url;
}
