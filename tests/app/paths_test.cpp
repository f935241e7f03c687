// Where the program keeps its files and finds its installed icons.
#include "app/paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvaro::app {
namespace {

// The data and cache directories follow the XDG variables when they are absolute and HOME otherwise.
TEST(Paths, DataAndCacheDirectoriesFollowXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg_data, xdg_cache, home;
    std::string data, cache;  // empty: no directory
  };
  const Case cases[] = {
      {"/x/data", "/x/cache", "/h", "/x/data/io.kelvaro.app", "/x/cache/io.kelvaro.app"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/io.kelvaro.app", "/h/.cache/io.kelvaro.app"},
      // A relative XDG value is ignored, as the XDG base directory rules say.
      {"rel/data", "rel/cache", "/h", "/h/.local/share/io.kelvaro.app", "/h/.cache/io.kelvaro.app"},
      {"", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env({{"XDG_DATA_HOME", c.xdg_data}, {"XDG_CACHE_HOME", c.xdg_cache}, {"HOME", c.home}});
    const auto data = data_dir();
    const auto cache = cache_dir();
    EXPECT_EQ(data ? data->string() : "", c.data) << c.data;
    EXPECT_EQ(cache ? cache->string() : "", c.cache) << c.cache;
  }
}

// An installed program (the hicolor icon in DATADIR beside its BINDIR) has an icons directory; one in a build tree has
// none.
TEST(Paths, InstalledIconsAreFoundBesideTheExecutablesDirectory) {
  test::TempDir prefix;
  const auto bin = prefix / "bin";
  std::filesystem::create_directories(bin);
  EXPECT_FALSE(installed_icons_dir(bin / "Kelvaro"));

  const auto apps = prefix / "share/icons/hicolor/32x32/apps";
  std::filesystem::create_directories(apps);
  EXPECT_FALSE(installed_icons_dir(bin / "Kelvaro"));  // the theme without the program's icon
  std::ofstream(apps / "io.kelvaro.app.png") << "png";
  EXPECT_EQ(installed_icons_dir(bin / "Kelvaro"), (prefix / "share/icons").lexically_normal());
  test::TempDir tree;  // a build tree elsewhere
  EXPECT_FALSE(installed_icons_dir(tree / "build" / "Kelvaro"));
}

}  // namespace
}  // namespace kelvaro::app
