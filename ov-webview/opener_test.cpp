/*
 * Checks the opener end to end with a shell script as the opener. The script writes each argument
 * it receives on its own line. This shows that a URL full of shell metacharacters arrives as
 * exactly one re-serialised argument and runs no command.
 */
#include "ov-webview/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ov-core/files.h"
#include "ov-core/uuid.h"

namespace ov::webview {
namespace {

namespace fs = std::filesystem;

TEST(Opener, HandsTheReSerialisedUrlOverAsOneArgumentWithoutAShell) {
  const fs::path dir = fs::temp_directory_path() / ("ov-opener-" + core::new_uuid_v4());
  fs::create_directories(dir);
  const fs::path program = dir / "opener";
  const fs::path out = dir / "args";
  // Writes each argument on a line of its own.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);

  // Upper-case scheme and host, a space, and $(...) and backtick substitutions test case folding,
  // escaping and the absence of a shell.
  const std::string url = "HTTPS://Example.com/a b?q=1;$(touch x)&r=`id`#f";
  ASSERT_TRUE(open_url_with(program.string(), url));
  auto args = core::read_file(out);
  ASSERT_TRUE(args);
  const auto href = url_for_opener(url);
  ASSERT_TRUE(href);
  // The scheme and host come back lower-cased and spaces become %20, while $( stays literal text.
  EXPECT_TRUE(href->starts_with("https://example.com/a%20b?q=1;$(touch%20x)")) << *href;
  EXPECT_EQ(*args, *href + "\n") << "one argument, as re-serialised";
  // x would exist only if a shell had run the embedded touch.
  EXPECT_FALSE(fs::exists(dir / "x"));

  EXPECT_EQ(open_url_with(program.string(), "not a url"), Result<>(std::unexpected("not a URL")));
  // A program that does not exist fails at spawn time.
  EXPECT_FALSE(open_url_with((dir / "missing").string(), "https://example.com"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ov::webview
