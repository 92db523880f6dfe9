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

// What counts as the model hub's own answer: the same scheme, host and port.
TEST(UrlPolicy, SameOriginIsTheSameSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://huggingface.co/a/resolve/main/x.bin", "https://huggingface.co/b/resolve/main/x.bin", true},
      {"https://huggingface.co/x", "https://HuggingFace.CO:443/y?z=1", true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/cdn/x", true},
      {"https://huggingface.co/x", "https://cdn-lfs.huggingface.co/x", false},
      {"https://huggingface.co/x", "https://huggingface.co.example.com/x", false},
      {"https://huggingface.co/x", "http://huggingface.co/x", false},
      {"https://huggingface.co/x", "https://huggingface.co:8443/x", false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/x", false},
      {"http://127.0.0.1:8080/x", "http://localhost:8080/x", false},
      {"not a url", "not a url", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlPolicy::sameOrigin(c.a, c.b), c.same) << c.a << " / " << c.b;
    // Asked in both orders, because the answer must not depend on which URL comes first.
    EXPECT_EQ(UrlPolicy::sameOrigin(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}
