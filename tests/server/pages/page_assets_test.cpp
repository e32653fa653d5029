// The pages' assets: the constants the build makes of the files in
// src/server/pages/assets hold those files' bytes exactly, and the real
// brivvo-server serves each of them as it is on disk, with its type.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "server/harness.h"
#include "server/pages/pages.h"
#include "server/rules/routes.h"

namespace brivvo::server {
namespace {

using ::testing::HasSubstr;

std::string assetFile(std::string_view name) {
  std::string path = BRIVVO_PAGES_ASSETS_DIR;
  path += '/';
  path += name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Asset {
  std::string_view file;
  std::string_view constant;
  std::string_view path;         // where the service serves it
  std::string_view contentType;  // empty: not served on a path of its own
};

const Asset kAssets[] = {
    {"dashboard.html", kDashboardHtml, "", ""},
    {"dashboard.js", kDashboardScript, kDashboardScriptPath, "text/javascript; charset=utf-8"},
    {"brivvo.css", kStylesheet, kStylesheetPath, "text/css; charset=utf-8"},
    {"icon.svg", kIcon, kIconPath, "image/svg+xml"},
};

// Where two texts first differ (the shorter one's end if one begins the
// other); npos when they are the same. Large texts compared whole would
// print tens of kilobytes on a failure.
std::size_t firstDifference(std::string_view a, std::string_view b) {
  const auto [at, _] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at == a.end() && a.size() == b.size()) return std::string_view::npos;
  return static_cast<std::size_t>(at - a.begin());
}

TEST(PageAssets, ConstantsHoldTheFilesBytes) {
  for (const Asset& asset : kAssets) {
    const std::string bytes = assetFile(asset.file);
    EXPECT_FALSE(bytes.empty()) << asset.file;
    EXPECT_EQ(firstDifference(asset.constant, bytes), std::string_view::npos)
        << asset.file << ": " << asset.constant.size() << " bytes compiled in, " << bytes.size()
        << " in the file";
  }
}

TEST(PageAssets, ServedAsTheFilesWithTheirTypes) {
  servertest::ServiceProcess service;
  for (const Asset& asset : kAssets) {
    if (asset.path.empty()) continue;
    auto served =
        servertest::curl("http://" + service.domain() + std::string(asset.path), {"-D", "-"});
    ASSERT_EQ(servertest::statusOf(served), 200) << asset.path;
    const std::string whole = servertest::bodyOf(served);
    const auto headEnd = whole.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << asset.path;
    const std::string head = whole.substr(0, headEnd);
    EXPECT_THAT(head, HasSubstr("Content-Type: " + std::string(asset.contentType) + "\r\n"))
        << asset.path;
    EXPECT_THAT(head, HasSubstr("Cache-Control: no-cache\r\n")) << asset.path;
    EXPECT_THAT(head, HasSubstr("X-Content-Type-Options: nosniff\r\n")) << asset.path;
    EXPECT_EQ(firstDifference(std::string_view(whole).substr(headEnd + 4), assetFile(asset.file)),
              std::string_view::npos)
        << asset.path;
  }
  // Browsers that ask for /favicon.ico are sent to the icon.
  auto favicon = servertest::curl("http://" + service.domain() + "/favicon.ico", {"-D", "-"});
  EXPECT_EQ(servertest::statusOf(favicon), 301);
  EXPECT_THAT(servertest::bodyOf(favicon), HasSubstr("Location: " + std::string(kIconPath)));
}

}  // namespace
}  // namespace brivvo::server
