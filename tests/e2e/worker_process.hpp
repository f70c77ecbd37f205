#pragma once
// The `ostrel` binary as a child process: its own working directory and
// environment, standard output and error into files, stopped by its PID.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

// A directory of its own for one worker run (its working directory and
// output files), removed with everything in it at the end.
struct ScratchDir {
  explicit ScratchDir(const std::filesystem::path& where) : dir(where) { std::filesystem::create_directories(dir); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path dir;
};

class WorkerProcess {
 public:
  // The binary built beside the tests, or another one (a benchmark's A/B run).
  explicit WorkerProcess(std::string binary = OSTREL_BINARY) : binary_(std::move(binary)) {}
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess() { stop(); }

  // Starts the binary with `args` in `cwd`, with exactly `env` as its
  // environment. False when it could not be started.
  // With `stdout_pipe` its standard output goes into a pipe whose reading end
  // `stdout_fd` gives (owned by the caller) instead of a file.
  bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::filesystem::path& cwd, bool stdout_pipe = false) {
    out_path_ = cwd / "worker.out";
    err_path_ = cwd / "worker.err";
    std::vector<std::string> argv{binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    const std::string dir = cwd.string(), out = out_path_.string(), err = err_path_.string();
    int pipe_fds[2] = {-1, -1};
    if (stdout_pipe && pipe(pipe_fds) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      int o = stdout_pipe ? pipe_fds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int r = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      if (o < 0 || r < 0 || in < 0) _exit(126);
      dup2(in, 0);
      dup2(o, 1);
      dup2(r, 2);
      // The test's own sockets (stubs, broker) stay with the test.
      for (int fd = 3; fd < 4096; ++fd) close(fd);
      if (open_files_) {
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *open_files_;
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (stack_) {
        struct rlimit limit {};
        getrlimit(RLIMIT_STACK, &limit);
        limit.rlim_cur = *stack_;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(126);
      }
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    if (stdout_pipe) {
      close(pipe_fds[1]);
      stdout_fd_ = pipe_fds[0];
    }
    return true;
  }

  int stdout_fd() const { return stdout_fd_; }
  pid_t pid() const { return pid_; }

  // The soft open-file limit the child starts with (below the hard one).
  void limit_open_files(rlim_t soft) { open_files_ = soft; }
  // The soft stack limit (`ulimit -s`) the child starts with, RLIM_INFINITY
  // included; glibc sizes a thread's default stack by it.
  void limit_stack(rlim_t soft) { stack_ = soft; }

  std::string out() const { return read(out_path_); }
  std::string err() const { return read(err_path_); }

  // Standard output's lines that contain `needle`.
  std::vector<std::string> lines(const std::string& needle) const {
    std::vector<std::string> found;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
  }

  bool wait_output(const std::string& needle, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (lines(needle).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines(needle).size() >= count;
  }

  // The exit status once the process has ended within `limit`; nothing while
  // it still runs. A death by signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        expect_no_sanitizer_report(pid_);
        pid_ = -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM, then SIGKILL if it lingers.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }

 private:
  // A sanitized worker writes its reports into files of its PID (its
  // environment is the test's, its error stream a file few tests read), and
  // UBSan's to its error stream: either fails the test that ran it.
  void expect_no_sanitizer_report([[maybe_unused]] pid_t pid) const {
#ifdef OSTREL_SANITIZER_REPORTS
    const std::filesystem::path report =
        std::filesystem::path(OSTREL_SANITIZER_REPORTS) / ("ostrel." + std::to_string(pid));
    if (std::filesystem::exists(report)) ADD_FAILURE() << "sanitizer report of the worker:\n" << read(report);
    if (const std::string e = err(); e.find(": runtime error: ") != std::string::npos)
      ADD_FAILURE() << "UBSan report of the worker:\n" << e;
#endif
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
  std::optional<rlim_t> open_files_;
  std::optional<rlim_t> stack_;
  std::string binary_;
  std::filesystem::path out_path_, err_path_;
};

}  // namespace e2e
