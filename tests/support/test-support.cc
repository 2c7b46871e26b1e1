#include "tests/support/test-support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/session-environment.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

void skip(std::string_view why) {
  const bool fail = prerequisites_required();
  std::fprintf(stderr, "%s: %.*s%s\n", fail ? "FAILED" : "SKIPPED", static_cast<int>(why.size()), why.data(),
               fail ? " (CI=true needs every prerequisite)" : "");
  std::fflush(stderr);
  remove_own_home();
  std::_Exit(fail ? 1 : kSkipExitCode);
}

void require_program(std::string_view program) {
  // A folder on PATH that this user may not read (another's home) holds nothing.
  std::error_code unreadable;
  if (program.find('/') != std::string_view::npos) {
    if (fs::exists(fs::path(program), unreadable)) return;
  } else if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (!dir.empty() && fs::exists(fs::path(dir) / program, unreadable)) return;
    }
  }
  skip(std::string(program) + " is not installed (make test installs it)");
}

fs::path node_program() { return QUORVANE_NODE; }

bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

}  // namespace

Captured run_captured(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Captured captured;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return captured;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return captured;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return captured;
  }
  // Both pipes at once, so a chatty standard error never blocks the program.
  std::thread reader([&] { captured.err = drain(err[0]); });
  captured.out = drain(out[0]);
  reader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  captured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return captured;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  return env;
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quorvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_value_ = true;
    old_value_ = old;
  }
  if (value) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void own(const fs::path& path, uid_t uid, unsigned mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_symlink(path)) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      // A process that ends while its file is read fails the read (ESRCH),
      // which an iterator over the stream would throw.
      std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      int parent = 0;
      char state = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) children.emplace(parent, pid);
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::size_t thread_count(const std::string& pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + pid + "/task", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

bool has_thread_named(const std::string& prefix, const std::string& pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    if (read_file(task.path() / "comm").starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> proc_field(std::string_view field, const std::string& pid, std::string_view file) {
  std::ifstream in("/proc/" + pid + "/" + std::string(file));
  const std::string name = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::string word;
    std::istringstream(line.substr(name.size())) >> word;
    return word;
  }
  return std::nullopt;
}

std::optional<long> proc_number(std::string_view field, const std::string& pid, std::string_view file) {
  std::optional<std::string> word = proc_field(field, pid, file);
  if (!word) return std::nullopt;
  return std::stol(*word);
}

void refuse_threads(int threads) {
  constexpr rlim_t kStack = rlim_t(256) << 20;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  if (pthread_setattr_default_np(&attr) != 0) skip("cannot set the default thread stack");
  pthread_attr_destroy(&attr);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  const rlim_t cap = used + static_cast<rlim_t>(threads) * (kStack + (rlim_t(1) << 20)) + (rlim_t(128) << 20);
  rlimit limit{cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) skip("cannot limit the address space");
}

}  // namespace testing_support
