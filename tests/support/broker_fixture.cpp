#include "support/broker_fixture.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

namespace ostrel_test {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> broker_url() { return env("OSTREL_TEST_AMQP_URL"); }

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return prefix + "-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 100000000) + "-" +
         std::to_string(counter++);
}

CommandOutput run_command(const std::vector<std::string>& argv) {
  CommandOutput result;
  if (argv.empty()) return result;
  // Built before fork: the child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

CommandOutput rabbitmqctl(const std::vector<std::string>& args) {
  auto ctl = env("OSTREL_RABBITMQCTL");
  if (!ctl) return CommandOutput{-1, "OSTREL_RABBITMQCTL is unset"};
  std::vector<std::string> argv{*ctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

namespace {
// --quiet --no-table-headers output split into rows and tab-separated cells.
std::vector<std::vector<std::string>> rows_of(const CommandOutput& out) {
  std::vector<std::vector<std::string>> rows;
  if (out.status != 0) {
    ADD_FAILURE() << "rabbitmqctl failed (" << out.status << "): " << out.out;
    return rows;
  }
  std::istringstream in(out.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> row;
    std::string::size_type start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> quiet(const std::vector<std::string>& args) {
  std::vector<std::string> full(args);
  full.push_back("--quiet");
  full.push_back("--no-table-headers");
  return full;
}
}  // namespace

std::vector<std::vector<std::string>> rabbitmqctl_rows(const std::vector<std::string>& args) {
  return rows_of(rabbitmqctl(quiet(args)));
}

namespace {
std::mutex registry_mutex;
std::set<std::string>& running_dirs() {
  static std::set<std::string> dirs;
  return dirs;
}
void stop_dir(const std::string& dir) {
  if (auto script = env("OSTREL_BROKER_SCRIPT")) run_command({"bash", *script, "stop", "--dir", dir});
}
}  // namespace

void stop_all_private_brokers() {
  std::set<std::string> dirs;
  {
    std::lock_guard lock(registry_mutex);
    dirs.swap(running_dirs());
  }
  for (const auto& d : dirs) stop_dir(d);
}

PrivateBroker::PrivateBroker(int port) : port_(port) {
  dir_ = (std::filesystem::temp_directory_path() / unique_name("ostrel-broker")).string();
}

PrivateBroker::~PrivateBroker() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PrivateBroker::start() {
  auto script = env("OSTREL_BROKER_SCRIPT");
  if (!script) {
    last_output_ = "OSTREL_BROKER_SCRIPT is unset";
    return false;
  }
  started_ = true;  // a start that fails halfway still needs its stop
  {
    std::lock_guard lock(registry_mutex);
    running_dirs().insert(dir_);
  }
  auto out = run_command({"bash", *script, "start", "--port", std::to_string(port_), "--dir", dir_});
  last_output_ = out.out;
  return out.status == 0;
}

bool PrivateBroker::stop() {
  if (!started_) return true;
  auto script = env("OSTREL_BROKER_SCRIPT");
  if (!script) return false;
  auto out = run_command({"bash", *script, "stop", "--dir", dir_});
  last_output_ = out.out;
  started_ = false;
  std::lock_guard lock(registry_mutex);
  running_dirs().erase(dir_);
  return out.status == 0;
}

CommandOutput PrivateBroker::ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{dir_ + "/rabbitmqctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::vector<std::vector<std::string>> PrivateBroker::ctl_rows(const std::vector<std::string>& args) const {
  return rows_of(ctl(quiet(args)));
}

MemoryAlarm::MemoryAlarm(const PrivateBroker& node)
    : node_(node), raised_(node.ctl({"set_vm_memory_high_watermark", "0"})) {}

bool MemoryAlarm::lift() {
  if (lifted_) return true;
  lifted_ = true;
  return node_.ctl({"set_vm_memory_high_watermark", "0.4"}).status == 0;
}

std::unique_ptr<PrivateBroker> start_private_broker(int base, int step, std::string& output) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto broker = std::make_unique<PrivateBroker>(base + attempt * step);
    if (broker->start()) return broker;
    output += broker->last_output();
  }
  return nullptr;
}

std::string PrivateBroker::url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2f"; }

}  // namespace ostrel_test
