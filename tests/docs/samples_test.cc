// Every block of the pages that is marked as C (```c, in docs/*.md and README.md) compiles against
// include/ as a program built against the installed library does, linked with -lvektclient, and
// runs on a mini cluster, which must end with 0. A block with a main() is a program of its own. A
// fragment runs inside its wrapper, wrappers/PAGE_N.c for the page's Nth C block: a program that
// declares the names the fragment takes from where it was cut, and checks what the page says of it
// (or only compiles it, where the fragment alone is no program). A fragment without a wrapper holds
// declarations: it compiles at file scope after every public C header, which it must agree with.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::test {
namespace {

namespace fs = std::filesystem;

struct Block {
  std::string name;  // PAGE_N
  std::string page;
  int line;
  std::string text;
};

void PrintTo(const Block& block, std::ostream* out) { *out << block.page << ":" << block.line; }

std::vector<Block> CBlocks() {
  std::vector<fs::path> pages{fs::path(SourceDir()) / "README.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(SourceDir()) / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  std::ranges::sort(pages);
  std::vector<Block> blocks;
  for (const fs::path& page : pages) {
    std::ifstream in(page);
    int ordinal = 0, number = 0;
    Block* open = nullptr;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (open != nullptr) {
        if (line.starts_with("```")) {
          open = nullptr;
        } else {
          open->text += line + "\n";
        }
      } else if (line == "```c") {
        const std::string name = page.stem().string() + "_" + std::to_string(++ordinal);
        open = &blocks.emplace_back(Block{name, page.filename().string(), number + 1, ""});
      }
    }
  }
  return blocks;
}

// What a program needs to run as its page says: the mini cluster's options and its environment.
struct HowToRun {
  std::vector<std::string> cluster;
  std::vector<std::string> environment;
  bool fixedPort = false;  // So it runs only in a network of its own.
};
const std::map<std::string, HowToRun> kRuns = {
    {"embedding_1", {{}, {"VEKT_CLIENT_ADDITIONAL_SHMEM=16777216"}}},
    {"objectstore_1", {{"--volume-commands"}, {}, true}},
};

// Both outputs, so that a compiler's complaint shows in the failure.
ProgramResult RunWithErrors(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "exec 2>&1; \"$@\"", "sh"});
  return RunProgram(argv);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The public headers of the C face: those that say how C++ is to read them.
std::string CHeaders() {
  std::string includes;
  std::vector<fs::path> headers;
  for (const auto& entry : fs::directory_iterator(fs::path(SourceDir()) / "include/vekt")) {
    if (ReadFile(entry.path()).find("__cplusplus") != std::string::npos) {
      headers.push_back(entry.path().filename());
    }
  }
  std::ranges::sort(headers);
  for (const fs::path& header : headers) includes += "#include <vekt/" + header.string() + ">\n";
  return includes;
}

class Samples : public testing::TestWithParam<Block> {};

TEST_P(Samples, CompileAndRunAsThePageSays) {
  const Block& block = GetParam();
  SCOPED_TRACE(block.page + ":" + std::to_string(block.line));
  const std::string dir = MakeTempDir();
  const fs::path wrapper = fs::path(SourceDir()) / "tests/docs/wrappers" / (block.name + ".c");
  std::string source = dir + "/" + block.name + ".c";
  bool program = true;
  if (block.text.find("int main(") != std::string::npos) {
    PutFile(source, block.text);
  } else if (fs::exists(wrapper)) {
    PutFile(dir + "/sample.inc", block.text);
    source = wrapper.string();
  } else {
    PutFile(source, CHeaders() + block.text);
    program = false;
  }
  const std::string binary = dir + "/" + block.name;
  const std::string lib = BuildDir() + "/lib";
  std::vector<std::string> build{VEKT_C_COMPILER, "-std=c99", "-Wall", "-Wextra", "-Werror"};
  build.insert(build.end(),
               {"-iquote", dir, "-I" + SourceDir() + "/include", "-o", binary, source});
  if (program) {
    build.insert(build.end(),
                 {"-L" + lib, "-lvektclient", "-Wl,-rpath," + lib, "-pthread", "-ldl"});
  } else {
    build.push_back("-c");
  }
  const ProgramResult built = RunWithErrors(build);
  ASSERT_EQ(built.status, 0) << built.output;
  if (!program) return;

  HowToRun how;
  if (const auto it = kRuns.find(block.name); it != kRuns.end()) how = it->second;
  if (how.fixedPort) {
    SKIP_UNLESS_ISOLATED();
  }
  std::vector<std::string> run{BuildDir() + "/bin/vekt-minicluster"};
  run.insert(run.end(), how.cluster.begin(), how.cluster.end());
  run.insert(run.end(), {"--", "env"});
  run.insert(run.end(), how.environment.begin(), how.environment.end());
  run.push_back(binary);
  const ProgramResult ran = RunWithErrors(run);
  EXPECT_EQ(ran.status, 0) << ran.output;
}

// A wrapper left by a block that moved or went would check nothing.
TEST(Samples, EveryWrapperHasItsBlock) {
  std::map<std::string, Block> blocks;
  for (Block& block : CBlocks()) blocks.emplace(block.name, std::move(block));
  for (const auto& entry : fs::directory_iterator(fs::path(SourceDir()) / "tests/docs/wrappers")) {
    const auto block = blocks.find(entry.path().stem().string());
    if (block == blocks.end()) {
      ADD_FAILURE() << entry.path() << " wraps no C block of its page";
    } else {
      EXPECT_EQ(block->second.text.find("int main("), std::string::npos)
          << entry.path() << " wraps a program";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, Samples, testing::ValuesIn(CBlocks()),
                         [](const testing::TestParamInfo<Block>& info) { return info.param.name; });

}  // namespace
}  // namespace vekt::test
