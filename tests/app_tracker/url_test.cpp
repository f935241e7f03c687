#include "app_tracker/url.hpp"

#include <gtest/gtest.h>

namespace kelvaro::app_tracker {
namespace {

struct HostCase {
  const char* address;
  std::optional<std::string> host;
};

TEST(UrlHost, AddressesAreReducedToTheirHost) {
  const HostCase cases[] = {
      {"https://Docs.Example.com:8443/a/b?q=1#frag", "docs.example.com"},
      {"http://user:pw@example.org/", "example.org"},
      {"  https://example.com/x  ", "example.com"},  // trimmed
      {"example.com/some/path", "example.com"},      // bare address read as https
      {"localhost:3000", "localhost"},
      {"localhost:3000/app", "localhost"},
      {"sub.domain.co.uk?x=1", "sub.domain.co.uk"},
      {"HTTPS://example.com/", std::nullopt},  // scheme in capitals is no known scheme, and no bare address
      {"a text with spaces.com", std::nullopt},
      {"about:blank", std::nullopt},  // no host
      {"file:///home/me/notes.txt", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://example.com:99999/", std::nullopt},  // port out of range: does not parse
      {"http://192.168.000.1/", "192.168.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://[2001:DB8:0:0:0:0:0:1]:80/", "[2001:db8::1]"},
      {"http://bücher.example/", "xn--bcher-kva.example"},
      {"chrome://Settings/privacy", "Settings"},  // opaque host keeps its case
      {"moz-extension://abc-123/page.html", "abc-123"},
      {"notaurl", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reduce_to_host(c.address), c.host) << c.address;
  }
}

TEST(UrlHost, InternationalHostsAreMappedBeforePunycode) {
  const HostCase cases[] = {
      {"http://BÜCHER.example/", "xn--bcher-kva.example"},  // case folded, not encoded as a capital
      {"http://example。com/", "example.com"},              // ideographic full stop separates labels
      {"http://ｅｘａｍｐｌｅ．ｃｏｍ/", "example.com"},    // full-width letters and full stop
      {"http://日本語。ｊｐ/", "xn--wgv71a119e.jp"},
      {"http://faß.de/", "xn--fa-hia.de"},  // ß kept, not turned into ss
      {"http://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},
      {"http://b%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"http://ex--ample.bücher.de/", "ex--ample.xn--bcher-kva.de"},  // ASCII labels are only lower-cased
      {"http://a\u200cb.example/", std::nullopt},                     // a joiner where none may stand
      {"http://xn--a.example/", std::nullopt},                        // not valid Punycode
      {"BÜCHER.example/path", "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reduce_to_host(c.address), c.host) << c.address;
  }
  // A NUL is a forbidden host code point, in an international label as in a plain one (text built with its
  // length, since it holds a NUL).
  for (const std::string& address :
       {std::string("http://bücher\0evil.example/", 28), std::string("http://b%C3%BCcher%00evil.example/"),
        std::string("http://ex\0ample.com/", 20)}) {
    EXPECT_EQ(url_host(address), std::nullopt) << address;
  }
}

struct LooksCase {
  const char* text;
  bool url;
};

TEST(UrlHost, LooksLikeUrl) {
  const LooksCase cases[] = {
      {"www.example.com", true},
      {"example.c0m", false},
      {"example.c", false},
      {"example..com", false},
      {"intranet", false},
      {"localhost", true},
      {"localhost:8080/x", true},
      {"", false},
      {"   ", false},
      {"ftp://anything", true},
      {"a.b c.com", false},
      {"example.com\u00a0x", false},
      {".example.com", false},
      {"example.com.", false},
      {"user@example.com", true},
      {"about:config", true},
      {"10.0.0.1", false},
      {"mail.google.com?x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_url(c.text), c.url) << c.text;
  }
}

}  // namespace
}  // namespace kelvaro::app_tracker
