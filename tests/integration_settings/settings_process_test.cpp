// The settings read by a real process: exit statuses, which stream gets the
// text, `.env` lookup from the working directory upwards.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  // Stays -1 when the fork fails or the child is ended by a signal, so such a run cannot be
  // mistaken for an exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, with no error reported.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh directory tree. The default working directory lies one level below root_,
// which leaves room above it for a `.env` and for the captured output.
class SettingsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ostrel-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so cleanup cannot fail a test.
    fs::remove_all(root_, ec);
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Runs the probe in `cwd` with exactly `env` as its environment. An empty
  // `.env` in `cwd` keeps files further up (outside the test) from being read.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env, fs::path cwd = {}) {
    // Only the default directory gets the empty `.env`. A caller that passes cwd controls the
    // lookup itself, which the parent directory test needs.
    if (cwd.empty()) {
      cwd = work_;
      if (!fs::exists(cwd / ".env")) write(cwd / ".env", "");
    }
    const fs::path out_file = root_ / "stdout", err_file = root_ / "stderr";
    std::vector<std::string> argv_s = {OSTREL_SETTINGS_PROBE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // execve takes arrays of char pointers ending in null. The pointers refer into argv_s and
    // env_s, so neither may change once its pointers are collected.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The argument arrays are built before the fork, which leaves the child with little more than
    // system calls. It leaves through _exit so that the test program's exit handlers and buffered
    // output do not run twice.
    pid_t pid = ::fork();
    if (pid == 0) {
      // O_TRUNC clears the text of an earlier run, which matters when one test calls run() twice.
      int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Status 127 marks a failed setup or a failed execve. It differs from the 0 and 2 that the
      // tests expect, so it cannot pass for a result of the probe.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Outcome o;
    int wstatus = 0;
    // The output files are read only after this wait, when the child has finished writing.
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    o.out = slurp(out_file);
    o.err = slurp(err_file);
    return o;
  }

  fs::path root_;
  fs::path work_;
};

TEST_F(SettingsProcess, RecordFromTheEnvironmentAndTheCommandLine) {
  // Repeated options add up and commas split, so "a,b" and then "c" give three URLs. They replace
  // x,y from the environment instead of joining them. The bare word becomes the network.
  auto o = run({"--quorix-rpc-urls", "a,b", "--quorix-rpc-urls", "c", "mainnet"},
               {"CHAIN_ID=900", "QUORIX_RPC_URLS=x,y", "QUEUE_NAME=", "AMQP_URL="});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, HasSubstr("chain_id=900\n"));
  EXPECT_THAT(o.out, HasSubstr("quorix_rpc_urls=[\"a\", \"b\", \"c\"]\n"));
  EXPECT_THAT(o.out, HasSubstr("network=\"mainnet\"\n"));
  // Set to the empty text counts as set.
  EXPECT_THAT(o.out, HasSubstr("queue_name=Some(\"\")\n"));
  EXPECT_THAT(o.out, HasSubstr("exchange_name=None\n"));
  EXPECT_THAT(o.out, HasSubstr("amqp_url=\"\"\n"));
  // Nothing sets this one, so 10 is the built-in default.
  EXPECT_THAT(o.out, HasSubstr("prefetch_count=10\n"));
}

TEST_F(SettingsProcess, UsageErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  };
  // Rows about other mistakes set CHAIN_ID=1, so the missing chain id cannot be what fails. An
  // empty CHAIN_ID is an error, unlike the empty QUEUE_NAME accepted in the test above.
  const std::vector<Case> cases = {
      {"no chain id", {}, {}, "the following required argument was not provided: chain_id"},
      {"chain id set to the empty text", {}, {"CHAIN_ID="}, "CHAIN_ID"},
      {"two positional words", {"mainnet", "extra"}, {"CHAIN_ID=1"}, "extra"},
      {"prefetch 0", {"--prefetch-count", "0"}, {"CHAIN_ID=1"}, "must be at least 1"},
      {"version", {"--version"}, {"CHAIN_ID=1"}, "--version"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = run(tc.args, tc.env);
    EXPECT_EQ(o.status, 2);
    // Standard output must stay empty, so a caller that reads it never takes an error text for
    // settings.
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(tc.message));
    EXPECT_THAT(o.err, HasSubstr("Usage: ostrel"));
    EXPECT_THAT(o.err, HasSubstr("--help"));
  }
}

TEST_F(SettingsProcess, HelpGoesToStandardOutputWithoutSecrets) {
  // The values are set in the environment on purpose: help may name the variable behind an option
  // but must not show what it holds.
  auto o = run({"--help"}, {"SWEEP_KEYPAIR=4wBqpZM9xaSheZzJSMawUHDgZ7miWfSsxmfVF5jJpYP", "CHAIN_ID=31337",
                            "AMQP_URL=amqp://user:pa55word@h/%2f"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, HasSubstr("--sweep-keypair <SWEEP_KEYPAIR> (env: SWEEP_KEYPAIR)"));
  EXPECT_THAT(o.out, Not(HasSubstr("4wBqpZM9")));
  EXPECT_THAT(o.out, Not(HasSubstr("pa55word")));
  EXPECT_THAT(o.out, Not(HasSubstr("31337")));
}

TEST_F(SettingsProcess, DotenvInAParentDirectory) {
  // The file covers a comment line, an export prefix, single quotes that are removed and a comma
  // list.
  write(root_ / ".env",
        "# settings for the probe\nCHAIN_ID=8453\nexport QUEUE_NAME='from file'\n"
        "QUORIX_RPC_URLS=https://q1,https://q2\nEVENT_QUEUE=from-file\n");
  // The probe starts two levels below the `.env`, so the lookup has to climb past both a and b to
  // find it.
  fs::path deep = root_ / "a" / "b";
  fs::create_directories(deep);
  auto o = run({}, {"EVENT_QUEUE=from-env"}, deep);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("chain_id=8453\n"));
  EXPECT_THAT(o.out, HasSubstr("queue_name=Some(\"from file\")\n"));
  EXPECT_THAT(o.out, HasSubstr("quorix_rpc_urls=[\"https://q1\", \"https://q2\"]\n"));
  EXPECT_THAT(o.out, HasSubstr("event_queue=\"from-env\"\n"));  // the environment wins

  // The command line wins over both.
  o = run({"--event-queue", "from-cli", "--chain-id", "1"}, {"EVENT_QUEUE=from-env"}, deep);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("chain_id=1\n"));
  EXPECT_THAT(o.out, HasSubstr("event_queue=\"from-cli\"\n"));
}

}  // namespace
