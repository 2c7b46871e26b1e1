// The program's version is the build's; the engine script and the front end's
// package carry copies of it that must not drift.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "build-info.h"

namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VersionTest, EngineScriptAndFrontEndPackageCarryTheBuildsVersion) {
  std::string script = read_source("ime/engine/quorvane-ibus-engine.py");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(script, found, std::regex(R"re(\nVERSION = "([^"]*)"\n)re")));
  EXPECT_EQ(found[1].str(), build_info::kVersion);

  auto package = nlohmann::json::parse(read_source("ui/package.json"));
  EXPECT_EQ(package.at("version").get<std::string>(), build_info::kVersion);
}

}  // namespace
