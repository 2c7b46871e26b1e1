// The program's entry: reads the command line before anything else exists.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/lib/lib.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  lib::CommandLine line = lib::read_command_line(words);
  switch (line.kind) {
    case lib::CommandLine::Kind::Version:
      std::fputs("quorvane 0.1.9\n", stdout);
      return 0;
    case lib::CommandLine::Kind::Usage:
      std::fputs(std::string(lib::usage_text()).append("\n").c_str(), stdout);
      return 0;
    case lib::CommandLine::Kind::UnknownWord:
      std::fprintf(stderr, "quorvane: unknown argument: %s\n\n%s\n", line.word.c_str(),
                   std::string(lib::usage_text()).c_str());
      return 2;
    case lib::CommandLine::Kind::McpServer:
    case lib::CommandLine::Kind::McpCheck:
      // No control socket is served, so there is nothing to bridge to.
      std::fputs("quorvane mcp: AI tool support is not available in this build of Quorvane\n", stderr);
      return 1;
    case lib::CommandLine::Kind::Run:
      break;
  }
  lib::run(line.action);
}
