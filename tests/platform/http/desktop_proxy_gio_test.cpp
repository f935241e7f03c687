// The desktop's proxy settings as GNOME keeps them, read through GIO's own resolver: the settings live in a
// memory backend of this process, and every proxy and server they name is on loopback. A program of its own, since
// GIO picks its resolver once per process.
#include <cstdlib>
#include <string>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect_proxy.hpp"
#include "peer_server.hpp"
#include "platform/http/client.hpp"
#include "platform/http/desktop_proxy.hpp"
#include "test_support.hpp"

namespace kelvaro::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets `key` of the schema `id` ("org.gnome.system.proxy", "org.gnome.system.proxy.http", ...).
void set(const char* id, const char* key, GVariant* value) {
  GSettings* settings = g_settings_new(id);
  ASSERT_TRUE(g_settings_set_value(settings, key, value)) << id << " " << key;
  g_settings_sync();
  g_object_unref(settings);
}

bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

// A proxy set in GNOME's settings carries the requests; back to "none", they go direct.
TEST(GnomeProxySettings, RequestsFollowTheDesktopsSettings) {
  // Before GIO's first use in this process: a GNOME desktop, whose name alone makes GNOME's resolver the one asked,
  // on settings kept in memory.
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("GIO_USE_PROXY_RESOLVER");
  test::ScopedEnv env({{"http_proxy", std::nullopt},
                       {"HTTP_PROXY", std::nullopt},
                       {"https_proxy", std::nullopt},
                       {"HTTPS_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},
                       {"ALL_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt}});
  if (!schema_installed()) GTEST_SKIP() << "the org.gnome.system.proxy schema is not installed";
  ASSERT_EQ(http::desktop_proxies(), http::gio_desktop_proxies());

  test::ConnectProxy proxy;
  test::PeerServer server;
  set("org.gnome.system.proxy.http", "host", g_variant_new_string("127.0.0.1"));
  set("org.gnome.system.proxy.http", "port", g_variant_new_int32(proxy.port()));
  // GNOME's default list exempts loopback; here the loopback server stands for any server.
  set("org.gnome.system.proxy", "ignore-hosts", g_variant_new_strv(nullptr, 0));
  set("org.gnome.system.proxy", "mode", g_variant_new_string("manual"));

  ClientOptions options;
  options.timeout = std::chrono::seconds(10);
  Request req;
  req.url = server.api_root() + "/";
  auto resp = Client(options).send(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_THAT(proxy.request_lines(), ElementsAre("GET " + server.api_root() + "/ HTTP/1.1"));

  set("org.gnome.system.proxy", "mode", g_variant_new_string("none"));
  // The resolver learns of the change through the settings' signal; the answer kept from before is dropped.
  ASSERT_TRUE(test::wait_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    set_desktop_proxies(gio_desktop_proxies());
    auto url = parse_http_url(req.url);
    auto setting = url ? desktop_proxy_setting(*url) : Result<std::string>(fail("bad url"));
    return setting && setting->empty();
  }));
  resp = Client(options).send(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_THAT(server.requests(), ::testing::SizeIs(2));
}

}  // namespace
}  // namespace kelvaro::http
