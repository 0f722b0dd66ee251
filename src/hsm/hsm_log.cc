/*
 * Formats and writes the key store's log entries and turns PKCS#11 return codes into names. An
 * entry first passes the level check, is then formatted and cut to length, and goes out as an
 * append to a file that is opened anew for each entry, so threads share no descriptor. The entry
 * that creates the file also hands it to the cluster administrator, and that step logs its own
 * outcome through the same function. The only changeable state in memory is the atomic level,
 * which setLogLevel stores and vektHSMLog loads.
 */
#include "hsm/hsm_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "base/files.h"
#include "base/new_fd.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "hsm/encoding.h"

// Constant-initialised, so an entry logged while other static objects are still being constructed
// already finds INFO here. It is atomic because one thread may change the level while others log.
std::atomic<int> vektHSMLogLevel{vekt::fs::HSM_LOG_INFO};

namespace vekt::fs {
namespace {

// The names are string literals, which is why get_p11_error_string can hand out the bare pointer
// with no owner.
struct p11_return_code_mapping {
  CK_ULONG p11_error_code;
  const char* p11_error_string;
};

// The return codes of the interface's version 2.40, in ascending order.
constexpr p11_return_code_mapping p11_return_code_map[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "CKR_KEY_NOT_NEEDED"},
    {CKR_KEY_CHANGED, "CKR_KEY_CHANGED"},
    {CKR_KEY_NEEDED, "CKR_KEY_NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "CKR_KEY_INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "CKR_KEY_NOT_WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_WRAPPED_KEY_INVALID, "CKR_WRAPPED_KEY_INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_SAVED_STATE_INVALID, "CKR_SAVED_STATE_INVALID"},
    {CKR_INFORMATION_SENSITIVE, "CKR_INFORMATION_SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
    {CKR_NEW_PIN_MODE, "CKR_NEW_PIN_MODE"},
    {CKR_NEXT_OTP, "CKR_NEXT_OTP"},
    {CKR_EXCEEDED_MAX_ITERATIONS, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {CKR_FIPS_SELF_TEST_FAILED, "CKR_FIPS_SELF_TEST_FAILED"},
    {CKR_LIBRARY_LOAD_FAILED, "CKR_LIBRARY_LOAD_FAILED"},
    {CKR_PIN_TOO_WEAK, "CKR_PIN_TOO_WEAK"},
    {CKR_PUBLIC_KEY_INVALID, "CKR_PUBLIC_KEY_INVALID"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
    {CKR_VENDOR_DEFINED, "CKR_VENDOR_DEFINED"},
};
constexpr int num_p11_return_code_entries = std::size(p11_return_code_map);
// A row added or lost by accident stops the build here, so a deliberate change of the table has to
// change this count too. The order of the rows does not matter to the lookup, which tries them one
// by one.
static_assert(num_p11_return_code_entries == 94);

// Bounds the caller's formatted text only; the prefix with time, level and place, and the newline,
// come on top of it.
constexpr size_t kMaxMessage = 4095;
constexpr size_t kMaxPath = 4095;

// The log file goes to the cluster administrator when an entry creates it.
void GiveToAdministrator(const std::string& path) {
  uint32_t uid = 0;
  uint32_t gid = 0;
  if (get_vekt_uid_and_gid(&uid, &gid) != 0) {
    // Without the ids the file keeps the owner it was created with. This entry finds the file
    // already in place, so logging it does not lead back into this function.
    HSM_LOG(ERROR, "Cannot get UID and/or GID of vekt cluster administrator");
    return;
  }
  if (chown(path.c_str(), uid, gid) != 0) {
    // Kept at once, because writing the log entry makes system calls of its own that can overwrite
    // errno.
    const int err = errno;
    HSM_LOG(ERROR, "Unable to set UID and GID of object file %s to vekt user %d:%d. Status: %d",
            path.c_str(), static_cast<int>(uid), static_cast<int>(gid), err);
    return;
  }
  HSM_LOG(INFO, "Successfully set object file (%s) ownership to Vekt administrator (%d:%d)",
          path.c_str(), static_cast<int>(uid), static_cast<int>(gid));
}

}  // namespace

std::string getLogLevelString(int loglevel) {
  // The levels are not contiguous: 5, for example, has no name and takes the default.
  switch (loglevel) {
    case HSM_LOG_ERROR:
      return "ERROR";
    case HSM_LOG_WARNING:
      return "WARNING";
    case HSM_LOG_INFO:
      return "INFO";
    case HSM_LOG_DEBUG:
      return "DEBUG";
    default:
      return "UNKNOWN LOG LEVEL";
  }
}

const char* get_p11_error_string(CK_ULONG p11_error_code) {
  // Only an equal code matches, so a vendor's own code such as 0x80000001 does not hit the
  // CKR_VENDOR_DEFINED row (0x80000000) and gets the fallback. The result is never null and can go
  // straight to a %s.
  for (const auto& row : p11_return_code_map) {
    if (row.p11_error_code == p11_error_code) return row.p11_error_string;
  }
  return "UNKNOWN_PKCS11_ERROR";
}

std::string HsmLogPath() {
  std::string path = VektHomePath("/logs/vekthsm.log");
  if (path.size() > kMaxPath) path.resize(kMaxPath);
  return path;
}

}  // namespace vekt::fs

using namespace vekt::fs;

// With `printInfo` false the prefix is left out, and with `newLine` false the line stays open, so
// several calls can build one line; entries of other threads may then land between the pieces.
void vektHSMLog(bool printInfo, bool newLine, int loglevel, const char* functionName,
                const char* fileName, int lineNo, const char* format, ...) {
  // A higher number means more detail: at INFO (6) an ERROR (3) goes on and a DEBUG (7) returns
  // here. Relaxed order is enough, as no other data is published through the level.
  if (loglevel > vektHSMLogLevel.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  std::string message = StringVPrintf(format, args);
  va_end(args);
  // The cut comes before the newline is added, so an overlong entry still ends its line.
  if (message.size() > kMaxMessage) message.resize(kMaxMessage);

  std::string entry;
  if (printInfo) {
    char timeText[80] = {};
    const time_t now = time(nullptr);
    if (ctime_r(&now, timeText) != nullptr && timeText[0] != '\0') {
      // ctime_r ends its text with a newline, which would split the entry in two. The test for an
      // empty text above keeps this index from wrapping below zero.
      timeText[strlen(timeText) - 1] = '\0';
    }
    entry = StringPrintf("%s %s %s(%d) %s: ", timeText, getLogLevelString(loglevel).c_str(),
                         fileName, lineNo, functionName);
  }
  entry += message;
  if (newLine) entry += '\n';

  // One append per entry, so that entries of concurrent writers never interleave.
  const std::string path = HsmLogPath();
  // Must be asked before the open, because O_CREAT makes the file and would hide that it was new.
  // Two first writers may both see no file, and each then sets the owner.
  const bool existed = access(path.c_str(), F_OK) == 0;
  const UniqueFd fd(OpenAboveStdio(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640));
  if (!fd) {
    // Reporting this through HSM_LOG would meet the same open and could recurse without end, so
    // the notice goes to stderr and the entry is dropped.
    std::fprintf(stderr, "Unable to open log file %s for writing\n", path.c_str());
    return;
  }
  (void)WriteAll(fd.get(), entry);
  // Runs only once the file exists. The entries that GiveToAdministrator logs therefore see
  // `existed` as true, and the recursion ends after one step.
  if (!existed) GiveToAdministrator(path);
}

bool setLogLevel(const std::string& loglevel) {
  static constexpr struct {
    const char* word;
    int level;
  } kLevels[] = {{"ERROR", HSM_LOG_ERROR},
                 {"WARNING", HSM_LOG_WARNING},
                 {"INFO", HSM_LOG_INFO},
                 {"DEBUG", HSM_LOG_DEBUG}};
  // The words match exactly, so "info" is refused. A refused word leaves the level as it was.
  for (const auto& level : kLevels) {
    if (loglevel == level.word) {
      vektHSMLogLevel = level.level;
      return true;
    }
  }
  // ERROR passes at every level in the table above, so none of them filters this entry out.
  HSM_LOG(ERROR, "Unknown value (%s) for log.level in configuration", loglevel.c_str());
  return false;
}
