#include "app/fatal.hpp"

#include <gtest/gtest.h>

using kelvaro::app::FatalStartupError;

namespace {
struct ExitCalled {
  int status;
};
}  // namespace

TEST(FatalDialog, MessageLayoutAndVariants) {
  const auto lock =
      kelvaro::app::fatal_message({FatalStartupError::Kind::LockFailed, "failed to open data-store lock file: x"});
  EXPECT_EQ(lock,
            "Kelvaro could not get exclusive access to its local data on this computer, so it stopped instead of "
            "risking two copies writing at once.\n\nAny time already tracked on this computer is still saved.\n\n"
            "Close any other copy of Kelvaro and open it again. If this keeps happening, restart the computer and send "
            "the detail below to support.\n\nDetail: failed to open data-store lock file: x");
  const auto db = kelvaro::app::fatal_message({FatalStartupError::Kind::DatabaseFailed, "disk I/O error"});
  EXPECT_EQ(db.rfind("Kelvaro could not open its local database.\n\nAny time already tracked on this computer is still "
                     "saved.\n\nOpen Kelvaro again.",
                     0),
            0u);
  EXPECT_TRUE(db.ends_with("\n\nDetail: disk I/O error"));
}

TEST(FatalDialog, ShowsTheDialogThenExitsWithOneEvenWhenNoDialogCanBeShown) {
  for (bool dialog_works : {true, false}) {
    std::string title, text;
    const kelvaro::app::MessageDialog dialog = [&](const std::string& t, const std::string& m) {
      title = t;
      text = m;
      return dialog_works;
    };
    try {
      kelvaro::app::show_and_exit({FatalStartupError::Kind::DatabaseFailed, "boom"}, dialog,
                                  [](int status) { throw ExitCalled{status}; });
      FAIL() << "show_and_exit returned";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(title, "Kelvaro can't start");
    EXPECT_TRUE(text.ends_with("Detail: boom"));
  }
}
