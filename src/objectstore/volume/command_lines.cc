#include "objectstore/volume/command_lines.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "proto/clustermetrics.pb.h"
#include "proto/zivuobjectstore.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

using zivu::AeObjectStoreProperties;

constexpr std::string_view kMatchStrSuccess = R"("status":"OK",)";
constexpr std::string_view kMatchStrPartial = R"("status":"PARTIAL",)";
constexpr std::string_view kMatchStrError = R"("status":"ERROR",)";

const char* TrueOrFalse(bool value) { return value ? "true" : "false"; }

// One option of the create line that a property writes when present, in the order written.
struct PropertyOption {
  const char* flag;
  bool (AeObjectStoreProperties::*has)() const;
  const std::string& (AeObjectStoreProperties::*text)() const;  // Null for a number or a flag.
  int32_t (AeObjectStoreProperties::*number)() const;
  bool (AeObjectStoreProperties::*flagValue)() const;
};

constexpr PropertyOption kPlainOptions[] = {
    {"-minreplication", &AeObjectStoreProperties::has_minreplication, nullptr,
     &AeObjectStoreProperties::minreplication, nullptr},
    {"-replication", &AeObjectStoreProperties::has_desiredreplication, nullptr,
     &AeObjectStoreProperties::desiredreplication, nullptr},
    {"-label", &AeObjectStoreProperties::has_labelname, &AeObjectStoreProperties::labelname,
     nullptr, nullptr},
    {"-nslabel", &AeObjectStoreProperties::has_metalabelname,
     &AeObjectStoreProperties::metalabelname, nullptr, nullptr},
    {"-topology", &AeObjectStoreProperties::has_topology, &AeObjectStoreProperties::topology,
     nullptr, nullptr},
    {"-dare", &AeObjectStoreProperties::has_dareenabled, nullptr, nullptr,
     &AeObjectStoreProperties::dareenabled},
};

// After the scheme, and only with one.
constexpr PropertyOption kErasureCodingOptions[] = {
    {"-ectopology", &AeObjectStoreProperties::has_ectopology, &AeObjectStoreProperties::ectopology,
     nullptr, nullptr},
    {"-eclabel", &AeObjectStoreProperties::has_eclabelname, &AeObjectStoreProperties::eclabelname,
     nullptr, nullptr},
};

// A command line being built: every value is checked as it is added.
class CommandLine {
 public:
  void Option(std::string_view flag, std::string_view value) {
    if (!IsCommandArgument(value)) refused_ = true;
    text_ += ' ';
    text_ += flag;
    text_ += ' ';
    text_ += value;
  }
  void Option(std::string_view flag, int32_t value) { Option(flag, std::to_string(value)); }
  void Raw(std::string_view piece) { text_ += piece; }

  void Add(const AeObjectStoreProperties& props, const PropertyOption& option) {
    if (!(props.*option.has)()) return;
    if (option.text != nullptr) return Option(option.flag, (props.*option.text)());
    if (option.number != nullptr) return Option(option.flag, (props.*option.number)());
    Option(option.flag, TrueOrFalse((props.*option.flagValue)()));
  }

  // The line, less its first blank, into the caller's buffer; EINVAL unless it fits whole.
  int CopyTo(char* args, int size) const {
    const std::string_view line = std::string_view(text_).substr(text_.empty() ? 0 : 1);
    if (refused_ || args == nullptr || size <= 0 || line.size() >= static_cast<size_t>(size)) {
      return EINVAL;
    }
    std::memcpy(args, line.data(), line.size());
    args[line.size()] = '\0';
    return 0;
  }

 private:
  std::string text_;
  bool refused_ = false;
};

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool IsCommandArgument(std::string_view value) {
  if (value.empty() || value.front() == '-') return false;
  for (const char c : value) {
    if (c == '\0' || IsSpace(c)) return false;
  }
  return true;
}

int FillCreateCommandRequest(char* args, int maxCmdArgLen, int aId, const char* path,
                             const char* name, bool isAccountRoot, bool needsWorm, bool isInlineEc,
                             const AeObjectStoreProperties& objStoreProperties) {
  if (path == nullptr || name == nullptr) return EINVAL;
  CommandLine line;
  line.Option("-name", name);
  line.Option("-path", path);
  for (const PropertyOption& option : kPlainOptions) line.Add(objStoreProperties, option);
  if (objStoreProperties.has_numecdatacolumns() && objStoreProperties.has_numecparitycolumns()) {
    std::string scheme = std::to_string(objStoreProperties.numecdatacolumns()) + "+" +
                         std::to_string(objStoreProperties.numecparitycolumns());
    if (objStoreProperties.has_numeclocalparitycolumns()) {
      scheme += "+" + std::to_string(objStoreProperties.numeclocalparitycolumns());
    }
    line.Option("-ecscheme", scheme);
    for (const PropertyOption& option : kErasureCodingOptions) line.Add(objStoreProperties, option);
    line.Option("-ecenable", "true");
  }
  line.Option("-objectstoreaccountid", aId);
  // The cluster's tools have always been given two blanks here.
  line.Raw(" ");
  line.Option("-tieringenable", "true");
  line.Option("-allows3buckets", "true");
  line.Option("-s3accountsroot", TrueOrFalse(isAccountRoot));
  line.Option("-allows3wormbuckets", TrueOrFalse(needsWorm));
  line.Option("-inlineec", TrueOrFalse(isInlineEc));
  line.Option("-createparent", "true");
  line.Raw(" -json");
  const int err = line.CopyTo(args, maxCmdArgLen);
  if (err == 0) VEKT_TRACE(Client, Debug, "Creating volume with arguments %s", args);
  return err;
}

int FillMountCommand(char* args, int argsLen, const char* name, const char* path) {
  if (path == nullptr || name == nullptr) return EINVAL;
  CommandLine line;
  line.Option("-name", name);
  line.Option("-path", path);
  line.Raw(" -json");
  return line.CopyTo(args, argsLen);
}

int FillRemoveCommand(char* args, int argsLen, const char* name) {
  if (name == nullptr) return EINVAL;
  CommandLine line;
  line.Option("-name", name);
  line.Option("-force", "true");
  line.Raw(" -json");
  return line.CopyTo(args, argsLen);
}

std::string trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

ExecCmdStatus getExecCmdStatus(const clustermetrics::ExecuteCommandResponse& resp) {
  for (const std::string& line : resp.stdoutlines()) {
    const std::string trimmed = trim(line);
    if (trimmed.starts_with(kMatchStrSuccess)) return ExecCmdStatus::Success;
    if (trimmed.starts_with(kMatchStrPartial)) return ExecCmdStatus::Partial_Success;
    if (trimmed.starts_with(kMatchStrError)) return ExecCmdStatus::Error;
  }
  return ExecCmdStatus::No_Response;
}

}  // namespace vekt::fs
