// The program's entry, a small launcher: it reads the command line before
// anything else exists and answers the version, the help and `mcp` itself,
// and runs the keyboard's repeat watcher for the program; every other start
// goes on in the start-up module.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/lib/lib.h"
#include "app/lib/module.h"
#include "app/mcp/bridge.h"
#include "app/mcp/stdio-server.h"
#include "app/shortcuts/repeat-watcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  lib::CommandLine line = lib::read_command_line(words);
  switch (line.kind) {
    case lib::CommandLine::Kind::Version:
      std::fputs(fmt::format("quorvane {}\n", lib::kVersion).c_str(), stdout);
      return 0;
    case lib::CommandLine::Kind::Usage:
      std::fputs(std::string(lib::usage_text()).append("\n").c_str(), stdout);
      return 0;
    case lib::CommandLine::Kind::UnknownWord:
      std::fprintf(stderr, "quorvane: unknown argument: %s\n\n%s\n", line.word.c_str(),
                   std::string(lib::usage_text()).c_str());
      return 2;
    case lib::CommandLine::Kind::McpServer: {
      auto served = mcp::run_server();
      if (served.ok()) return 0;
      std::fprintf(stderr, "quorvane mcp: %s\n", served.error().c_str());
      return 1;
    }
    case lib::CommandLine::Kind::McpCheck: {
      auto checked = mcp::run_check();
      if (!checked.ok()) {
        std::fprintf(stderr, "quorvane mcp: %s\n", checked.error().c_str());
        return 1;
      }
      std::fprintf(stdout, "%s\n", checked.value().c_str());
      return 0;
    }
    case lib::CommandLine::Kind::RepeatWatcher:
      return shortcuts::run_repeat_watcher();
    case lib::CommandLine::Kind::Run:
      break;
  }
  auto start = reinterpret_cast<void (*)(int)>(lib::load_entry(lib::kStartModule, lib::kStartEntry));
  start(static_cast<int>(line.action));
  return 101;
}
