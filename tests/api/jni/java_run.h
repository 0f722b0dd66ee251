// Running the Java harness, with its JNI checks on, from a test of the natives.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proto/common.pb.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;  // The thread sanitizer cannot follow the machine.
#else
inline constexpr bool kSanitized = false;
#endif

#define SKIP_IF_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "the thread sanitizer cannot follow a virtual machine"

// `classPathFirst`, if given, comes ahead of the harness on the class path. Without `checked`,
// the JNI checks are off: they look each reference up among all a thread holds, which makes a call
// that holds tens of thousands of them take many minutes. `options` go to the virtual machine.
inline std::vector<std::string> Java(std::vector<std::string> args,
                                     const std::string& classPathFirst = {}, bool checked = true,
                                     const std::vector<std::string>& options = {}) {
  // The virtual machine's own signal handlers stay, and so do a sanitizer's.
  std::vector<std::string> argv = {JAVA_PROGRAM, checked ? "-Xcheck:jni" : "-Xshare:auto",
                                   "-XX:+AllowUserSignalHandlers"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-Dvekt.natives=" JNI_NATIVES, "-cp",
                           (classPathFirst.empty() ? "" : classPathFirst + ":") + JNI_HARNESS_JAR,
                           "com.vekt.fs.jni.JniHarness"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The virtual machine takes its segmentation faults for null checks, so the sanitizer leaves them.
inline std::vector<std::string> JavaEnvironment() {
#ifdef SANITIZER_RUNTIME
  return {"LD_PRELOAD=" SANITIZER_RUNTIME,
          "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"};
#else
  return {};
#endif
}

inline test::ProgramResult RunJava(std::vector<std::string> args,
                                   const std::vector<std::string>& environment = {},
                                   const std::string& classPathFirst = {}, bool checked = true) {
  std::vector<std::string> variables = JavaEnvironment();
  variables.insert(variables.end(), environment.begin(), environment.end());
  test::Subprocess java(Java(std::move(args), classPathFirst, checked), variables);
  java.CloseInput();
  std::string output = java.ReadAll();
  // The checks only warn of some misuses, and go on.
  if (checked) {
    EXPECT_EQ(output.find("WARNING in native method"), std::string::npos)
        << "a complaint of the JNI checks: " << output;
  }
  return {java.Wait(), std::move(output)};
}

// Only the lines a scenario marks with "> ", without the mark.
inline std::string Marked(const std::string& output) {
  std::string kept;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("> ")) kept += line.substr(2) + "\n";
  }
  return kept;
}

inline std::string DottedAddress(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// Bytes as the scenarios print them and read them: two lower-case hexadecimal digits each.
inline std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}
inline std::string HexOf(const google::protobuf::MessageLite& message) {
  return HexOf(message.SerializeAsString());
}
inline std::string BytesOf(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

inline std::string FidText(const FidMsg& fid) {
  return std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
         std::to_string(fid.uniq());
}

}  // namespace vekt::fs
