// The layout of the product: only the system layer talks to the system, no product file uses
// the C or C++ streams, and includes between the folders only point down.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher.h"

namespace {

namespace fs = std::filesystem;

// The header named by a line such as #include "text.h".
const std::regex QuotedInclude("#include\\s*\"([^\"]+)\"");

// Every header and source file that makes up bksort: the sources of its libraries, as the
// build lists them, and the project headers they include.
std::set<std::filesystem::path> ProductFiles() {
  std::ifstream list(PRODUCT_SOURCES);
  std::vector<std::filesystem::path> pending;
  std::set<std::filesystem::path> folders;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    pending.emplace_back(line);
    folders.insert(pending.back().parent_path());
  }
  std::set<std::filesystem::path> files;
  while (!pending.empty()) {
    std::filesystem::path file = pending.back();
    pending.pop_back();
    if (!files.insert(file).second) continue;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, QuotedInclude)) continue;
      for (const std::filesystem::path& folder : folders)
        if (std::filesystem::exists(folder / m[1].str())) pending.push_back(folder / m[1].str());
    }
  }
  return files;
}

TEST(Layout, OnlyTheSystemLayerIncludesSystemHeaders) {
  const std::regex system(
      "#include\\s*<(unistd\\.h|fcntl\\.h|signal\\.h|csignal|sys/"
      "[^>]*|dirent\\.h|poll\\.h|link\\.h|"
      "dlfcn\\.h|pthread\\.h|termios\\.h)>");
  const std::regex streams("#include\\s*<(iostream|[io]?fstream|sstream|cstdio|stdio\\.h|print)>");
  const std::regex streamCalls(
      "\\b(printf|fprintf|puts|fputs|fwrite|fopen|std::cout|std::cerr|FILE\\s*\\*)");
  std::set<std::filesystem::path> files = ProductFiles();
  ASSERT_GT(files.size(), 20u) << "the list of product sources was not found";
  for (const std::filesystem::path& file : files) {
    // The system layer; its <stdio.h> is the one that declares renameat2.
    const bool systemLayer = file.filename() == "os_posix.cc";
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch m;
      const std::string where = file.string() + ":" + std::to_string(number) + ": " + line;
      EXPECT_FALSE(!systemLayer && std::regex_search(line, system)) << where;
      EXPECT_FALSE(std::regex_search(line, m, streams) && !(systemLayer && m[1] == "stdio.h"))
          << where;
      EXPECT_FALSE(std::regex_search(line, streamCalls)) << where;
    }
  }
}

// Each folder of the product may include headers of the folders below it and of no other,
// its tests included: text/ at the bottom, then runtime/, then containers/ and textfiles/
// side by side, then driver/. Only the tests beside the code may include the tests' headers.
TEST(Layout, IncludesBetweenFoldersOnlyPointDown) {
  const std::map<std::string, std::set<std::string>> below = {
      {"text", {}},
      {"runtime", {"text"}},
      {"containers", {"runtime", "text"}},
      {"textfiles", {"runtime", "text"}},
      {"driver", {"containers", "textfiles", "runtime", "text"}},
  };
  std::set<std::filesystem::path> roots;
  for (const std::filesystem::path& file : ProductFiles())
    roots.insert(file.parent_path().parent_path());
  ASSERT_EQ(roots.size(), 1u) << "the product's folders do not share one parent";
  const std::filesystem::path root = *roots.begin();
  // Which folder holds each header.
  std::map<std::string, std::string> home;
  for (const auto& [folder, unused] : below)
    for (const auto& entry : std::filesystem::directory_iterator(root / folder))
      if (entry.path().extension() == ".h") home[entry.path().filename().string()] = folder;
  ASSERT_TRUE(home.count("text.h") && home.count("main_body.h"))
      << "headers not found under " << root;
  // The headers of the tests, which no product file may include.
  std::set<std::string> testHeaders;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "tests"))
    if (entry.path().extension() == ".h") testHeaders.insert(entry.path().filename().string());
  ASSERT_TRUE(testHeaders.count("testkit.h"))
      << "the tests' headers not found under " << root / "tests";
  int checked = 0;
  for (const auto& [folder, allowed] : below) {
    for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".h" && extension != ".cc") continue;
      ++checked;
      std::ifstream in(entry.path());
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, QuotedInclude)) continue;
        // A header found from the file's own folder, as the compiler finds it first: that
        // folder's own, or another's reached by a relative path.
        const std::filesystem::path near = entry.path().parent_path() / m[1].str();
        std::string from;
        if (std::filesystem::exists(near)) {
          from = std::filesystem::canonical(near).parent_path().filename().string();
          if (from == folder) continue;
        } else {
          const std::string header = std::filesystem::path(m[1].str()).filename().string();
          const bool test = entry.path().filename().string().ends_with("_test.cc");
          EXPECT_TRUE(test || !testHeaders.count(header))
              << entry.path().string() << ":" << number << ": the product includes the tests' "
              << m[1].str();
          auto found = home.find(header);
          if (found == home.end()) continue;  // not the product's: the test kit's, for instance
          from = found->second;
        }
        EXPECT_TRUE(allowed.count(from)) << entry.path().string() << ":" << number << ": " << folder
                                         << "/ includes " << from << "/" << m[1].str();
      }
    }
  }
  EXPECT_GT(checked, 30);
}

// The order of the modules inside each folder, lowest first: a file of a module (its name
// without the extension) includes headers of its own module and of those before it only.
const std::map<std::string, std::vector<std::string>> ModuleOrder = {
    {"text", {"text"}},
    {"runtime",
     {"os", "os_posix", "vector_form", "vector_x86_forms", "vector", "console", "heap", "process",
      "fatal"}},
    {"containers", {"DataStructures", "heapsort", "exception", "object", "ptr_array", "sort"}},
    {"textfiles",
     {"io_error", "line_scan", "text_file", "file_names", "book", "link_walk", "book_guard"}},
    {"driver",
     {"exit_codes", "command_line", "address_record", "key_less", "key", "address_book",
      "book_cycle", "main_body", "main"}},
};
// Includes known to run back up, each with why it still does. An entry that no longer occurs
// fails the test, so the list only shrinks.
const std::set<std::string> KnownArrows = {
    // The heap reports an exhausted heap as a fatal error, which ends the process, whose
    // start-up sets up the heap.
    "runtime/heap.cc -> fatal.h",
};

TEST(Layout, IncludesInsideAFolderOnlyPointDown) {
  std::set<fs::path> roots;
  for (const fs::path& file : ProductFiles()) roots.insert(file.parent_path().parent_path());
  ASSERT_EQ(roots.size(), 1u);
  const fs::path root = *roots.begin();
  std::set<std::string> seen;
  for (const auto& [folder, modules] : ModuleOrder) {
    const std::vector<std::string>& order = modules;  // a lambda cannot capture a binding in C++20
    auto rank = [&order](const fs::path& file) {
      return std::find(order.begin(), order.end(), file.stem().string()) - order.begin();
    };
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const fs::path& file = entry.path();
      const std::string extension = file.extension().string();
      if ((extension != ".h" && extension != ".cc" && extension != ".inc") ||
          file.stem().string().ends_with("_test"))
        continue;
      const std::string name = folder + "/" + file.filename().string();
      EXPECT_LT(rank(file), static_cast<long>(order.size()))
          << name << " has no place in the order of " << folder << "/";
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, QuotedInclude) || !fs::exists(root / folder / m[1].str()))
          continue;
        const std::string arrow = name + " -> " + m[1].str();
        if (rank(m[1].str()) <= rank(file)) continue;
        seen.insert(arrow);
        EXPECT_TRUE(KnownArrows.count(arrow))
            << arrow << ": an include that runs back up inside " << folder << "/";
      }
    }
  }
  for (const std::string& arrow : KnownArrows)
    EXPECT_TRUE(seen.count(arrow)) << arrow << " no longer occurs: take it off the known arrows";
}

// Whether the header, or a header of the tests it includes, includes test_only.h.
bool MarkedTestOnly(const fs::path& header, const std::map<std::string, fs::path>& testHeaders,
                    std::set<std::string>& visited) {
  if (!visited.insert(header.filename().string()).second) return false;
  std::ifstream in(header);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, QuotedInclude)) continue;
    const std::string included = fs::path(m[1].str()).filename().string();
    if (included == "test_only.h") return true;
    auto found = testHeaders.find(included);
    if (found != testHeaders.end() && MarkedTestOnly(found->second, testHeaders, visited))
      return true;
  }
  return false;
}

TEST(Layout, EveryHeaderOfTheTestsIsMarkedTestOnly) {
  const fs::path tests = fs::path(PRODUCT_SOURCE_DIR) / "tests";
  std::map<std::string, fs::path> headers;
  for (const auto& entry : fs::recursive_directory_iterator(tests))
    if (entry.path().extension() == ".h") headers[entry.path().filename().string()] = entry.path();
  ASSERT_TRUE(headers.count("test_only.h") && headers.count("testkit.h"))
      << "the tests' headers not found under " << tests;
  for (const auto& [name, path] : headers) {
    std::set<std::string> visited;
    EXPECT_TRUE(name == "test_only.h" || MarkedTestOnly(path, headers, visited))
        << path << " does not include test_only.h";
  }
}

// A product file that includes a header of the tests, here by a relative path from driver/,
// does not compile as the product's files are compiled; the same file without the product's
// definitions does.
TEST(Layout, TheBuildRefusesAProductFileThatIncludesTestCode) {
  testkit::ScratchDir dir;
  const std::string planted = dir / "planted.cc";
  ASSERT_TRUE(testkit::WriteFile(
      planted, "#include \"" + std::string(PRODUCT_SOURCE_DIR) +
                   "/driver/../tests/support/launcher.h\"\nint main() { return 0; }\n"));
  std::vector<std::string> compile = {CXX_COMPILER, "-std=c++20", "-fsyntax-only", planted};
  const testkit::RunResult plain = testkit::RunProgram(dir, compile);
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  std::istringstream definitions(testkit::ReadFile(PRODUCT_DEFINITIONS));
  int defined = 0;
  for (std::string definition; std::getline(definitions, definition);)
    if (!definition.empty()) compile.push_back("-D" + definition), ++defined;
  ASSERT_GT(defined, 0) << "the product's definitions were not found in " << PRODUCT_DEFINITIONS;
  const testkit::RunResult product = testkit::RunProgram(dir, compile);
  EXPECT_NE(product.exitCode, 0);
  EXPECT_NE(product.err.find("a product file includes test code"), std::string::npos)
      << product.err;
}

}  // namespace
