#include "platform/core/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using platform::dotenv::Entry;
using platform::dotenv::Parsed;

platform::dotenv::Lookup lookup_in(std::map<std::string, std::string> env) {
  return [env = std::move(env)](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<Entry> entries;
  std::optional<size_t> error_line;
};

TEST(Dotenv, Syntax) {
  const std::vector<ParseCase> cases = {
      {"plain, blank lines and comments",
       "# top\n\nA=1\n   \n  # indented comment\nB = two words  \n",
       {{"A", "1"}, {"B", "two words"}},
       std::nullopt},
      {"export prefix and a key named export",
       "export A=1\nexport\tB=2\nexport=3\n",
       {{"A", "1"}, {"B", "2"}, {"export", "3"}},
       std::nullopt},
      {"empty values", "A=\nB=   # nothing\nC=''\nD=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}, std::nullopt},
      {"trailing comment needs a blank before #",
       "A=x#y\nB=x #y\nC=#z\n",
       {{"A", "x#y"}, {"B", "x"}, {"C", ""}},
       std::nullopt},
      {"single quotes are literal", "A='  $HOME \\n # kept '\n", {{"A", "  $HOME \\n # kept "}}, std::nullopt},
      {"double quotes with escapes", "A=\"a\\nb\\t\\\"c\\\\ \\$X \\q\"\n", {{"A", "a\nb\t\"c\\ $X \\q"}}, std::nullopt},
      {"quoted values may span lines",
       "A='one\ntwo'\nB=\"x\ny\"\nC=3\n",
       {{"A", "one\ntwo"}, {"B", "x\ny"}, {"C", "3"}},
       std::nullopt},
      {"comment after a closing quote", "A='v'   # c\n", {{"A", "v"}}, std::nullopt},
      {"CRLF line ends and a byte-order mark",
       "\xEF\xBB\xBF"
       "A=1\r\nB='2'\r\n",
       {{"A", "1"}, {"B", "2"}},
       std::nullopt},
      {"no final line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, std::nullopt},
      {"substitution from the environment and earlier lines",
       "A=a\nB=${A}-$A-${SET}-$UNSET-${UNSET}.\nC=\"$A$B\"\nD='$A'\nE=$ 5 $\n",
       {{"A", "a"}, {"B", "a-a-env--."}, {"C", "aa-a-env--."}, {"D", "$A"}, {"E", "$ 5 $"}},
       std::nullopt},
      {"the environment wins in substitution", "SET=file\nX=$SET\n", {{"SET", "file"}, {"X", "env"}}, std::nullopt},
      // Malformed lines: reading stops there, earlier lines stay.
      {"line without =", "A=1\nJUST_A_WORD\nB=2\n", {{"A", "1"}}, 2},
      {"key with a bad character", "A=1\nMY-KEY=2\n", {{"A", "1"}}, 2},
      {"key starting with a digit", "1A=2\n", {}, 1},
      {"unterminated single quote", "A=1\nB='open\nC=3\n", {{"A", "1"}}, 2},
      {"unterminated double quote", "A=\"open\\\"\n", {}, 1},
      {"junk after the closing quote", "A='x'y\n", {}, 1},
      {"bad substitution", "A=1\nB=${A\nC=2\n", {{"A", "1"}}, 2},
      {"error line counts lines inside quotes", "A='a\nb'\nB\n", {{"A", "a\nb"}}, 3},
      {"NUL byte", std::string("A=1\nB=x\0y\n", 10), {{"A", "1"}}, 2},
      {"NUL byte after a backslash", std::string("A=1\nB=\"x\\\0y\"\nC=2\n", 17), {{"A", "1"}}, 2},
      {"NUL byte in single quotes", std::string("A='x\0'\n", 7), {}, 1},
  };
  auto lookup = lookup_in({{"SET", "env"}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Parsed p = platform::dotenv::parse(tc.text, lookup);
    EXPECT_EQ(p.entries, tc.entries);
    EXPECT_EQ(p.error_line, tc.error_line);
  }
}

// A value may hold 128 KiB after substitution, not a byte more, however it
// is written; the line past it is malformed like any other.
TEST(Dotenv, ValueSizeIsBounded) {
  constexpr size_t kBound = 131072;
  const std::string at(kBound, 'v');
  const std::string over(kBound + 1, 'v');
  // Doubling through earlier lines: V1=$V0$V0, V2=$V1$V1, ...; V17 holds the
  // bound exactly and V18 would hold twice that.
  std::string doubling = "V0=v\n";
  std::vector<Entry> doubled = {{"V0", "v"}};
  for (int i = 1; i <= 18; ++i) {
    const std::string key = "V" + std::to_string(i), prev = "$V" + std::to_string(i - 1);
    doubling += key + "=" + (i % 2 ? prev + prev : "\"${V" + std::to_string(i - 1) + "}" + prev + "\"") + "\n";
    if (i <= 17) doubled.push_back({key, std::string(size_t{1} << i, 'v')});
  }
  doubling += "AFTER=1\n";
  const std::vector<ParseCase> cases = {
      {"unquoted at the bound", "A=" + at + "\n", {{"A", at}}, std::nullopt},
      {"unquoted past it", "A=1\nB=" + over + "\n", {{"A", "1"}}, 2},
      {"single-quoted past it", "A='" + over + "'\n", {}, 1},
      {"double-quoted past it by an escape", "A=\"" + at.substr(1) + "\\n\\n\"\n", {}, 1},
      {"an unknown escape counts both bytes", "A=\"" + at.substr(1) + "\\q\"\n", {}, 1},
      {"a value from the environment at the bound", "A=$BIG\n", {{"A", at}}, std::nullopt},
      {"one byte before it", "A=1\nB=x$BIG\n", {{"A", "1"}}, 2},
      {"one byte after it", "A=${BIG}x\n", {}, 1},
      {"a lone $ after it", "A=\"${BIG}$\"\n", {}, 1},
      {"blanks that are trimmed do not count", "A=" + at + std::string(10, ' ') + "# c\n", {{"A", at}}, std::nullopt},
      {"values doubled line by line", doubling, doubled, 19},
  };
  auto lookup = lookup_in({{"BIG", at}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Parsed p = platform::dotenv::parse(tc.text, lookup);
    EXPECT_EQ(p.entries, tc.entries);
    EXPECT_EQ(p.error_line, tc.error_line);
  }
}

class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-dotenv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* v : {"OSTREL_DOTENV_A", "OSTREL_DOTENV_B", "OSTREL_DOTENV_C"}) ::unsetenv(v);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  fs::path root_;
};

TEST_F(DotenvLoad, FoundInAParentAndExistingVariablesWin) {
  write(root_ / ".env", "OSTREL_DOTENV_A=from-file\nOSTREL_DOTENV_B=from-file\nOSTREL_DOTENV_A=second\n");
  fs::create_directories(root_ / "x" / "y");
  ::setenv("OSTREL_DOTENV_B", "from-env", 1);
  auto found = platform::dotenv::load_from(root_ / "x" / "y");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, root_ / ".env");
  EXPECT_EQ(env("OSTREL_DOTENV_A"), "from-file");  // the first definition in the file
  EXPECT_EQ(env("OSTREL_DOTENV_B"), "from-env");
}

TEST_F(DotenvLoad, NearestRegularFileIsTheOnlyOneRead) {
  write(root_ / ".env", "OSTREL_DOTENV_A=outer\nOSTREL_DOTENV_C=outer\n");
  write(root_ / "x" / ".env", "OSTREL_DOTENV_B=inner\n");
  fs::create_directories(root_ / "x" / "y" / ".env");  // a directory named .env is passed over
  auto found = platform::dotenv::load_from(root_ / "x" / "y");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, root_ / "x" / ".env");
  EXPECT_EQ(env("OSTREL_DOTENV_B"), "inner");
  EXPECT_EQ(env("OSTREL_DOTENV_A"), std::nullopt);
  EXPECT_EQ(env("OSTREL_DOTENV_C"), std::nullopt);
}

TEST_F(DotenvLoad, MalformedLineKeepsTheLinesBefore) {
  write(root_ / ".env", "OSTREL_DOTENV_A=1\nnot a line\nOSTREL_DOTENV_B=2\n");
  EXPECT_TRUE(platform::dotenv::load_from(root_).has_value());
  EXPECT_EQ(env("OSTREL_DOTENV_A"), "1");
  EXPECT_EQ(env("OSTREL_DOTENV_B"), std::nullopt);
}

TEST_F(DotenvLoad, WorkingDirectoryAndMissingDirectory) {
  write(root_ / ".env", "OSTREL_DOTENV_C=cwd\n");
  auto old = fs::current_path();
  fs::current_path(root_);
  auto found = platform::dotenv::load();
  fs::current_path(old);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(env("OSTREL_DOTENV_C"), "cwd");
  // A start directory that does not exist still walks up to the parents.
  ::unsetenv("OSTREL_DOTENV_C");
  EXPECT_EQ(platform::dotenv::load_from(root_ / "gone" / "deeper"), root_ / ".env");
  EXPECT_EQ(env("OSTREL_DOTENV_C"), "cwd");
}

}  // namespace
