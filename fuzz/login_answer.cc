// The token login's reading of a node's HTTPS answer, and the files that it writes from one. The
// exchange itself is played here: this target's PostOverHttps takes the place of the library's,
// checks that the request carries the token file's token, and answers with bytes as they come or
// with the base64 of a reply whose status, ticket and token the input chooses, perhaps damaged.
//
// The attempt ends with 0, the exchange's error, the reply's status or -1. It succeeds only for a
// reply that carries a ticket which is one word, and then the ticket file holds what it held
// before, if the line was to be appended, and one more line: the cluster's name, a blank, the
// ticket and a newline, which no reply can turn into a line for another cluster or a line of other
// words. A reply that carries a token leaves that token and a newline in the token file.

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "login/https_post.h"
#include "login/token_login.h"
#include "proto/security.pb.h"
#include "tests/support/sandbox/sandbox.h"

namespace {

std::string g_dir;
std::string g_answer;
int g_exchangeError = 0;
std::string g_token;  // What the token file holds, without its line ends.

std::string Encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t length = 0;
  Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data(),
               &length);
  text.resize(length);
  return text;
}

std::string Decode(const std::string& text) {
  size_t length = 0;
  FUZZ_CHECK(Base64Decode(text.c_str(), text.size(), nullptr, &length) == 0);
  std::string bytes(length + 1, '\0');
  FUZZ_CHECK(Base64Decode(text.c_str(), text.size(), reinterpret_cast<unsigned char*>(bytes.data()),
                          &length) == 0);
  bytes.resize(length);
  return bytes;
}

// False for a file that is not there.
bool Read(const std::string& path, std::string* contents) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  contents->clear();
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), file)) > 0;)
    contents->append(buffer, got);
  fclose(file);
  return true;
}

void Write(const std::string& path, const std::string& contents) {
  FILE* file = fopen(path.c_str(), "w");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(fwrite(contents.data(), 1, contents.size(), file) == contents.size());
  FUZZ_CHECK(fclose(file) == 0);
  chmod(path.c_str(), 0600);
}

std::string Text(FuzzedDataProvider& in) {
  const char* const texts[] = {"", "ticket", "t\nother forged", "a b", "\n", "t\r\n", "=="};
  return in.ConsumeBool() ? in.PickValueInArray(texts) : in.ConsumeRandomLengthString(48);
}

}  // namespace

namespace vekt::fs {

int PostOverHttps(const HttpsPost& post, std::string* answer) {
  GetJwtTicketRequest request;
  FUZZ_CHECK(request.ParseFromString(Decode(std::string(post.body))));
  FUZZ_CHECK(request.authtoken() == g_token);
  FUZZ_CHECK(post.url == "https://10.0.0.1:7443/login/token");
  if (g_exchangeError != 0) return g_exchangeError;
  *answer = g_answer;
  return 0;
}

}  // namespace vekt::fs

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  g_dir = vekt::test::MakeTempDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string ticketPath = g_dir + "/ticket", tokenPath = g_dir + "/token";
  const bool append = in.ConsumeBool();
  std::string before;
  if (in.ConsumeBool()) {
    before = "c1 first\n";
    Write(ticketPath, before);
  } else {
    unlink(ticketPath.c_str());
  }
  g_token = in.ConsumeBool() ? "token" : in.ConsumeRandomLengthString(32);
  Write(tokenPath, g_token);
  std::erase_if(g_token, [](char c) { return c == '\n' || c == '\r'; });

  vekt::fs::GetJwtTicketResponse reply;
  g_exchangeError = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(1, 99) : 0;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    g_answer = in.ConsumeRandomLengthString(256);
  } else {
    if (in.ConsumeIntegralInRange(0, 3) == 0) reply.set_status(in.ConsumeIntegralInRange(-3, 30));
    if (in.ConsumeBool()) reply.set_error(in.ConsumeRandomLengthString(16));
    if (in.ConsumeIntegralInRange(0, 7) != 0) reply.set_vektticket(Text(in));
    if (in.ConsumeIntegralInRange(0, 7) != 0) reply.set_accesstoken(Text(in));
    if (in.ConsumeBool()) reply.set_refreshtoken(Text(in));
    g_answer = Encode(reply.SerializeAsString());
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        if (!g_answer.empty()) {
          g_answer[in.ConsumeIntegralInRange<size_t>(0, g_answer.size() - 1)] =
              in.ConsumeIntegral<char>();
        }
        break;
      case 1:
        g_answer.resize(in.ConsumeIntegralInRange<size_t>(0, g_answer.size()));
        break;
      case 2:
        g_answer += in.ConsumeRandomLengthString(8);
        break;
      default:
        break;
    }
  }
  const bool whole = g_answer == Encode(reply.SerializeAsString());

  const int result =
      SendRequestInternal("10.0.0.1", 7443, "user", "c9", ticketPath.c_str(), false,
                          "/nonexistent/truststore.pem", append, tokenPath.c_str(), nullptr);
  std::string ticketFile, tokenFile;
  const bool hasTicketFile = Read(ticketPath, &ticketFile);
  FUZZ_CHECK(Read(tokenPath, &tokenFile));
  if (g_exchangeError != 0) {
    FUZZ_CHECK(result == g_exchangeError);
  } else if (whole && reply.status() != 0) {
    FUZZ_CHECK(result == reply.status());
  } else if (whole) {
    // A ticket that is not one word of its line is refused.
    const std::string& ticket = reply.vektticket();
    const bool oneWord =
        !ticket.empty() && ticket.find_first_of(std::string_view(" \t\n\0", 4)) == ticket.npos;
    FUZZ_CHECK(result == (oneWord && (!append || !before.empty()) ? 0 : -1));
  }
  if (result == 0) {
    FUZZ_CHECK(hasTicketFile);
    const std::string line = ticketFile.substr(append ? before.size() : 0);
    FUZZ_CHECK(!append || ticketFile.starts_with(before));
    FUZZ_CHECK(line.starts_with("c9 ") && line.ends_with("\n"));
    // One line of two words, the first naming the cluster that answered.
    FUZZ_CHECK(line.size() > 4 && line.find_first_of(" \t\n", 3) == line.size() - 1);
  }
  if (g_exchangeError == 0 && whole && reply.status() == 0 && reply.has_accesstoken()) {
    FUZZ_CHECK(tokenFile == reply.accesstoken() + "\n");
  }
  if (result != 0 && hasTicketFile && !before.empty()) {
    // What was there before stays whole, or goes.
    FUZZ_CHECK(ticketFile == before || !append);
  }
  return 0;
}
