// The Java natives of the RPC layer, run in a real virtual machine with its JNI checks on.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/jni/java_vm.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/security.pb.h"
#include "proto/zivu.pb.h"
#include "rpc/front/rpc_thr.h"
#include "tests/api/jni/java_run.h"
#include "tests/rpc/echo/echo_peer.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

using test::Subprocess;

// The reply's text, or the error as a number.
std::string Ask(RpcBinding* binding, uint16_t procedure, const std::string& text) {
  // An error comes back as decimal text in place of the reply, so each caller can compare either
  // outcome with one string. A rejected call is expected as the text of ENOSYS, for instance. The
  // reply's key is read only when the call returned 0.
  Key request, reply;
  request.set_key(text);
  const int err = RpcThr::SendRequest(binding, kEchoProgram, procedure, &request, &reply);
  return err == 0 ? reply.key() : std::to_string(err);
}

// Here the roles are turned round: the Java process serves and this test is the client. The
// procedure number picks what the Java side does with a call, such as answering at once (1),
// answering later (2), rejecting (3) or holding the call until another comes (5).
TEST(JavaNatives, TwoJavaThreadsServeCallsFromCpp) {
  // The macro returns from the test body, so it has to stand in the test itself and ahead of
  // everything that starts a process or a cluster.
  SKIP_IF_SANITIZED();
  // RunJava would not do here: it closes the input and reads to the end of the output before it
  // returns, while this server has to stay alive during the calls below.
  Subprocess java(Java({"serve"}), JavaEnvironment());
  const std::string first = java.ReadLine();
  // atoi gives 0 for text that is no number, so an error message printed in place of the port
  // stops the test at the next line, which shows that message.
  const int port = std::atoi(first.c_str());
  ASSERT_GT(port, 0) << first;
  // This process needs an RPC layer of its own, started as a client, before it can bind to the
  // port that Java announced.
  ASSERT_GT(RpcThr::Initialize(1, {.isClient = true}), 0);
  RpcBinding* binding = BindToPort(static_cast<uint16_t>(port));

  EXPECT_EQ(Ask(binding, 1, "replied"), "replied");
  EXPECT_EQ(Ask(binding, 2, "replied later"), "replied later");
  EXPECT_EQ(Ask(binding, 3, "rejected"), std::to_string(ENOSYS));
  EXPECT_EQ(Ask(binding, 6, "busy"), "busy");
  // Java calls itself: the call goes in process.
  EXPECT_EQ(Ask(binding, 8, ""),
            "prog=667 proc=4 local=true cross=false peer=4 creds=false server=0");
  // The same procedure as the one that Java called on itself just above. Only `local` differs,
  // since this call comes from another process.
  EXPECT_EQ(Ask(binding, 4, ""),
            "prog=667 proc=4 local=false cross=false peer=4 creds=false server=0");

  // Each waits until the other has been taken too, so only two threads can answer them.
  auto held = std::async(std::launch::async, [&] { return Ask(binding, 5, "one"); });
  // The first call was started with std::launch::async, which guarantees a thread of its own. A
  // deferred one would not start before held.get(), and this call would wait for it for ever.
  EXPECT_EQ(Ask(binding, 5, "two"), "two");
  EXPECT_EQ(held.get(), "one");

  // Four callers share one binding and send 50 calls each. Half of these, 4 * 25 = 100, go to
  // procedure 2, and the count of work areas further down depends on that number.
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while earlier threads are still running. The
    // binding is captured by reference and lives until the callers have been joined.
    callers.push_back(std::async(std::launch::async, [&, t] {
      bool all = true;
      for (int i = 0; i < 50; ++i) {
        // No two calls send the same text: call 7 of thread 2 sends "2007". A reply delivered to
        // the wrong caller therefore shows up as a mismatch.
        const std::string text = std::to_string(t * 1000 + i);
        // With &= the call is made even after an earlier mismatch. A short-circuiting && would
        // skip the remaining calls and so change the number of asynchronous replies counted later.
        all &= Ask(binding, i % 2 == 0 ? 1 : 2, text) == text;
      }
      return all;
    }));
  }
  // get() also waits for each caller to end. The work areas may be counted only after this, when
  // no call is on its way any more.
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
  // Every asynchronous reply took a work area of its own: 1 + 1 + 100.
  EXPECT_EQ(Ask(binding, 7, ""), "active=102 avail=0 unit=true");

  // With its input closed the server has to end by itself, with status 0.
  java.CloseInput();
  EXPECT_EQ(java.Wait(), 0);
  // The line with the port was taken at the start, so any text left here is unexpected. This
  // stands in for the search for warnings that RunJava makes for the other tests.
  EXPECT_EQ(java.ReadAll(), "");  // No complaint of the JNI checks.
}

// The harness passes bad arguments to the natives one after another. The final "done" shows that
// the process survived them all, and the exact comparison that nothing else was printed on the
// way.
TEST(JavaNatives, BadArgumentsCrashNothing) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"badargs"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output,
            "no such field\n"
            "JniReplyWA Shrink: Released memory 0 avail\n"
            "done\n");
}

TEST(JavaNatives, SendRequestThrowsForAMissingOrAForgedTicket) {
  SKIP_IF_SANITIZED();
  // The peer offers several ports, and the harness calls three of them for three outcomes: no
  // ticket at hand, a ticket that is refused, and a call that is echoed.
  EchoPeer peer({"secure"});
  const auto port = [&](int index) { return std::to_string(peer.port(index)); };
  const test::ProgramResult result = RunJava({"secure", port(0), port(1), port(2)});
  EXPECT_EQ(result.status, 0);
  const std::string retry = ". Retry after obtaining a new ticket using vektlogin\n";
  // The whole message is compared, address included, so the exception must name the very server
  // that was called: port 0 in the first, port 1 in the second. The third call must still succeed
  // after two that threw.
  EXPECT_EQ(result.output,
            "no ticket: You do not have a ticket to communicate with 127.0.0.1:" + port(0) + retry +
                "refused: Unable to communicate with 127.0.0.1:" + port(1) + retry + "echoed\n");
}

TEST(JavaNatives, AServedSecureCallCarriesTheCallersCredentialsAndTicket) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"credentials"});
  EXPECT_EQ(result.status, 0);
  // This is the line that procedure 4 gives in the serving test above, but with creds=true,
  // followed by the user's id and the result of comparing the credentials with those inside the
  // ticket.
  EXPECT_EQ(result.output,
            "prog=667 proc=4 local=false cross=false peer=4 creds=true server=0 uid=1001 ticket "
            "holds them=true\n");
}

// The outcome fields of a result object, for the cases that differ: the sign, the trail path that
// goes back only with 136, the fid whatever the error, no result object at all.
TEST(JavaNativesRuntime, TheReporterWritesOnlyTheFieldsThatTheOutcomeNames) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"report"});
  EXPECT_EQ(result.status, 0) << result.output;
  // The line of large numbers checks unsigned printing. 4294967295 is a 32-bit value with all bits
  // set, which a Java int holds as -1. Three of them with two dots make 3 * 10 + 2 = 32
  // characters, the length printed after them.
  EXPECT_EQ(result.output,
            "error=2 policy=0 fid=null trail=kept\n"
            "error=13 policy=7 fid=null trail=kept\n"
            "error=136 policy=0 fid=null trail=other/cluster/rest\n"
            "error=136 policy=0 fid=null trail=kept\n"
            "error=136 policy=0 fid=null trail=kept\n"
            "error=99 policy=98 fid=2049.16.65536 trail=kept\n"
            "4294967295.4294967295.4294967295 32\n"
            "22 1234567890\n");
}

TEST(JavaNativesRuntime, TheThreadTakesTheCallersUserAndKeepsIt) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"user"});
  EXPECT_EQ(result.status, 0) << result.output;
  // The default user is the process's, with whatever groups it has.
  const std::string defaultUser = "0 uid=" + std::to_string(getuid()) + " gids=";
  // `second` is the offset at which the second line starts: after "none\n" it is 5. That line is
  // treated apart because its end, the list of the process's groups, depends on the machine.
  const size_t second = result.output.find('\n') + 1;
  // Only the beginning of the line is compared, up to "gids=". It is an assertion because the last
  // check cuts the output after this same line.
  ASSERT_EQ(result.output.compare(second, defaultUser.size(), defaultUser), 0) << result.output;
  EXPECT_EQ(result.output.substr(0, second), "none\n");
  // The rest starts behind the newline that ends the second line, and from there on the text is
  // the same on every machine.
  EXPECT_EQ(result.output.substr(result.output.find('\n', second) + 1),
            "0 uid=5001 gids=7,8 msg=3\n"
            "uid=5001 gids=7,8 msg=3\n"
            "0 uid=5002 gids= msg=0\n"
            "0 uid=5003 gids= msg=0\n"
            "true\n"
            "true\n"
            "0 uid=1000 gids= msg=0\n"
            "0 uid=1001 gids=4,5 msg=0\n"
            "-1 uid=1001 gids=4,5 msg=0\n"
            "0 true\n");
}

// The comparison is made inside the harness, which counts the times a thread found a user other
// than its own. A single mix-up changes the 0.
TEST(JavaNativesRuntime, EachJavaThreadKeepsItsOwnUser) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"user-threads"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "wrong=0\n");
}

TEST(JavaNativesRuntime, AUserInfoClassWithoutAMethodFailsOnlyItsOwnObjects) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"user-broken"});
  EXPECT_EQ(result.status, 0) << result.output;
  // The refusals, printed as -1, stand between objects that are accepted, and the last object
  // still gets 0. A failed method lookup must therefore neither be remembered for other classes
  // nor leave an exception pending.
  EXPECT_EQ(result.output, "-1\n0\n22\n-1\n0 true\n");
}

// A JNI method ID is valid only for objects of the class it was looked up in and of that class's
// subclasses. An ID cached from a subclass must not be used on an object outside it, so the order
// in which classes are first seen matters here.
TEST(JavaNativesRuntime, AUserInfoSubclassSeenFirstLeavesOtherClassesSafe) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"user-sub"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "0 uid=5011 gids= msg=0\n0 uid=5020 gids= msg=0\n-1\n");
}

// The lookup has to start from a class that has the methods. Asking the base class here would give
// no method ID and raise NoSuchMethodError, though the object itself can answer.
TEST(JavaNativesRuntime, AUserInfoClassWhoseBaseLacksTheMethodsStillWorks) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"user-based"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "0 uid=5030 gids=4 msg=0\n0 uid=5031 gids=4 msg=0\n");
}

// Also: the value-class caches, whose test class for data masks lacks a field.
TEST(JavaNativesRuntime, AFailingOpenEmptiesTheClassCacheOnlyUntilAnOpenSucceeded) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"classes"});
  EXPECT_EQ(result.status, 0) << result.output;
  // Each group of nine digits is a row of flags, one for each cached class, and a number ahead of
  // it is the result of an open. The value fffffffffffffffe is -2 in 64 bits: had a native cut it
  // to 32 bits, the upper half would be lost.
  EXPECT_EQ(result.output,
            "000000000 nomethods null\n"
            "0 111111111 methods\n"
            "0 111111111 methods\n"
            "111111111 methods\n"
            "000000000 methods\n"
            "0 111111111 methods\n"
            "3 gw1 fffffffffffffffe 1234 9 moved 4 5 6 7 | 3 null fffffffffffffffe 1234 9 null 4 5 "
            "6 7\n"
            "1110 1110\n"
            "111111111 methods\n"
            "0 111111111 methods\n");
}

// Pages lent to Java go back to the pool they came from, whatever flags Java gives back, and a
// buffer that is not a lent page is never taken.
TEST(JavaNativesRuntime, PagesGoBackWhereTheyCameFrom) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"pages"});
  EXPECT_EQ(result.status, 0) << result.output;
  // The `pages` and `ra` counts keep the balance. Lending takes them from 4 and 2 down to 0 and 0,
  // and giving pages back brings them to 4 and 2 again. The requests with -1, 8193 and 2147483647
  // yield nothing and must leave both counts unchanged; 8193 is one more than the page size of
  // 8192.
  EXPECT_EQ(result.output,
            "false 8192 true false pages=0 ra=0\n"
            "false true\n"
            "0 pages=0 ra=0\n"
            "segment 0 pages=4 ra=2\n"
            "-1: false none pages=4 ra=2\n"
            "8193: false none pages=4 ra=2\n"
            "2147483647: false none pages=4 ra=2\n"
            "true 8192 true true pages=3 ra=1\n"
            "true 8192 true true pages=2 ra=0\n"
            "false 8192 true false pages=2 ra=0\n"
            "true 8192 true true pages=1 ra=0\n"
            "true 100 true true pages=0 ra=0\n"
            "0 pages=1 ra=1\n"
            "0 pages=2 ra=2\n"
            "0 pages=2 ra=2\n"
            "0 pages=3 ra=2\n"
            "0 pages=4 ra=2\n"
            "0 0 0 0 pages=4 ra=2\n"
            "decompress -38\n");
}

// Outside tools check what the data-protection natives produce: a second cipher opens Encrypt's
// payload and the key-file text, a second digest agrees with GetHash; short and malformed inputs
// give an error in the holder, never a crash.
TEST(JavaNativesSecurity, DataProtectionAgreesWithOutsideToolsAndRefusesShortInput) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"security"});
  // This has to be fatal: the code below cuts fixed positions out of tagged lines, which are there
  // only if the harness ran to its end.
  ASSERT_EQ(result.status, 0) << result.output;
  // Tagged lines carry values to be checked by an outside program. All others are gathered in
  // `rest`, in their order, for one exact comparison at the end.
  std::map<std::string, std::string> tagged;
  std::string rest;
  // The loop ends on eof, so output that ends with a newline gives one more, empty line. It
  // matches no tag, and the test for emptiness below drops it.
  for (std::istringstream lines(result.output); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    // For a line without a space find returns npos, and substr then takes the whole line as the
    // tag.
    const std::string tag = line.substr(0, line.find(' '));
    if (tag == "oracle" || tag == "keyfile" || tag == "hash") {
      tagged[tag] = line.substr(tag.size() + 1);
    } else if (!line.empty()) {
      rest += line + "\n";
    }
  }

  // The script opens what the Encrypt native sealed. Since it shares no code with the native, an
  // error made alike in Encrypt and Decrypt cannot hide here.
  Subprocess oracle({"/usr/bin/python3", test::SourceDir() + "/tests/security/gcm_oracle.py"});
  oracle.Write(tagged["oracle"] + "\n");
  // The plain text lies between position 65 and the last space of the line. With five characters
  // of text that space is at 70, and 70 - 65 = 5 characters are taken. Searching from the end lets
  // the text contain spaces itself.
  const std::string plain = tagged["oracle"].substr(65, tagged["oracle"].rfind(' ') - 65);
  // The answer is read while the script's input is still open, so the script has to answer line by
  // line and not wait for the end of its input.
  EXPECT_EQ(oracle.ReadLine(), plain);
  oracle.CloseInput();

  // After base64 the text is taken as a 16-byte nonce followed by ciphertext and tag. Ten digits
  // give 16 + 10 + 16 = 42 bytes, which are 56 characters of base64, the number in the "encoded
  // 56" line below. AESGCM raises an exception if the tag does not match, and then no plain text
  // is printed.
  Subprocess keyFile({"/usr/bin/python3", "-c",
                      "import base64,sys\n"
                      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                      "p=base64.b64decode(sys.stdin.read().strip())\n"
                      "print(AESGCM(b'vekt.key-and-ticket-file.key.v1.').decrypt(p[:16],p[16:],"
                      "None).decode())"});
  keyFile.Write(tagged["keyfile"] + "\n");
  // The order matters: sys.stdin.read() returns only at the end of the input, so reading the
  // answer before closing would leave both sides waiting. The newline added to the text is taken
  // off by strip().
  keyFile.CloseInput();
  EXPECT_EQ(keyFile.ReadLine(), "0123456789");

  Subprocess digest({"/usr/bin/openssl", "dgst", "-sha256", "-r"});
  // No newline is added here, since it would be digested too and give another hash.
  digest.Write("digest me");
  digest.CloseInput();
  const std::string theirs = digest.ReadLine();
  // With -r, openssl prints the digest first and the name of its input after it. SHA-256 is 32
  // bytes, hence 64 hexadecimal digits to keep.
  EXPECT_EQ(
      tagged["hash"],
      theirs.substr(0, 64) + " e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The refusals come in two kinds. Input of an impossible length, such as a key of 31 or 33 bytes
  // or a payload of 31, gives 22, while input that is long enough but was altered gives 5. A
  // change to the length checks moves cases from one kind to the other.
  EXPECT_EQ(rest,
            "sizes 0 33 0 1\n"
            "opened the payload of a page, sealed by Java\n"
            "altered null 5\n"
            "empty |\n"
            "key0 null 22\n"
            "key16 null 22\n"
            "key31 null 22\n"
            "key33 null 22\n"
            "short1 null 22\n"
            "short31 null 22\n"
            "nulls null 22 null 22 null 22 true\n"
            "encoded 56 0123456789\n"
            "decode0 \n"
            "decode1 null 22\n"
            "decode2 null 22\n"
            "decode3 null 22\n"
            "decode1 null 22\n"
            "decode4 null 22\n"
            "decode10 null 22\n"
            "decode43 null 22\n"
            "decode44 null 22\n"
            "decode44 null 5\n"
            "decode56 null 5\n"
            "decode56 null 5\n");
}

// The role library named in the environment answers; without one that can answer, no role is
// known. The library's complaints go to standard error.
TEST(JavaNativesSecurity, ARoleIsPresentOnlyWhenTheRoleLibraryKnowsIt) {
  SKIP_IF_SANITIZED();
  // The third library does not exist, so it stands for one that cannot be loaded. It must give the
  // same answer as the second, which loads but knows none of the roles.
  const struct {
    std::string library;
    std::string answer;
  } kCases[] = {
      {"roles_stub_4", "true false false"},
      {"roles_stub_2", "false false false"},
      {"absent", "false false false"},
  };
  for (const auto& c : kCases) {
    // The trace adds the library's name to every failure in this round, which would otherwise look
    // the same for all three cases.
    SCOPED_TRACE(c.library);
    const std::string path = test::BuildDir() + "/lib/lib" + c.library + ".so";
    const test::ProgramResult result = RunJava({"roles"}, {"VEKT_ROLES_LIB_PATH=" + path});
    EXPECT_EQ(result.status, 0) << result.output;
    // The answer is searched for and not compared with the whole output, because the complaints
    // that go to standard error may stand around it.
    EXPECT_NE(result.output.find("roles " + c.answer + "\n"), std::string::npos) << result.output;
    // This search is wider than the one in RunJava, which looks for "WARNING in native method"
    // only. The virtual machine's checks have other warnings too, such as the one for exceeding
    // the capacity of local references.
    EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  }
}

TEST(JavaNativesRuntime, TypeNamesAndIdsReachJavaAsTheyAre) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"names"});
  EXPECT_EQ(result.status, 0) << result.output;
  // Numbers that name no type come out as FTInval or FSTInval. These stand among valid ones, so a
  // table shifted by one entry would show.
  EXPECT_EQ(result.output,
            "FTSymLink FTKvStore FTInval FTInval FSTDirS3Bucket FSTInval FSTRegKeyMap "
            "FSTKvIndexTable FSTInval FSTDevChar FSTInval FSTInval FTRegular\n"
            "0:0 0:0 22:-7 -1:-7 root root\n");
}

// The output of a program without the trace lines that the library writes among it.
std::string WithoutTraces(const std::string& output) {
  std::string kept;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Both conditions are needed. A result such as "0 true" starts with a digit too, but has no "
    // : " and is kept. The cast is there because isdigit is undefined for a negative char, which a
    // byte above 127 can be.
    const bool trace = !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
                       line.find(" : ") != std::string::npos;
    if (!trace) kept += line + "\n";
  }
  return kept;
}

// Tickets made, stored, fetched, opened, cloned and renewed through the natives; key types out
// of range, bytes that are no ticket and altered tickets are refused through the holder.
TEST(JavaNativesSecurity, TicketsGoThroughTheProcesssStoreAndServerKey) {
  SKIP_IF_SANITIZED();
  // The variable points to a path that does not exist. The last line of the output shows that the
  // native reports this very path, and that reading it fails with 2.
  const test::ProgramResult result =
      RunJava({"tickets"}, {"VEKT_TICKETFILE_LOCATION=/where/tickets/are"});
  EXPECT_EQ(result.status, 0) << result.output;
  // Key types -1 and 4 lie just outside the accepted range on either side and give 22. A ticket
  // whose bytes were altered gives 5, which keeps it apart from the bad arguments.
  EXPECT_EQ(WithoutTraces(result.output),
            "nokey null 2\n"
            "generated bytes\n"
            "keytype-1 null 22 22\n"
            "keytype4 null 22 22\n"
            "store 0 74 74\n"
            "fetched true\n"
            "missing null 2\n"
            "opened bytes true\n"
            "altered null 5 null 22\n"
            "clone bytes true renewed bytes junk null 74 null 74\n"
            "ownkey bytes bytes\n"
            "useascluster 0\n"
            "file 2 /where/tickets/are\n");
}

TEST(JavaNativesSecurity, OptionsKeySlotsAndRefusedArguments) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"options"});
  EXPECT_EQ(result.status, 0) << result.output;
  // Slot 3 and slot 4 mark the border: the first is a valid slot with no key in it and gives 2,
  // the second is out of range and gives 22, as does -1. The lines that speak of "Parsing Done"
  // have to come first, since they show the state before the options were read.
  EXPECT_EQ(Marked(result.output),
            "false threw JNISecurity_IsSecurityEnabled: called before Parsing Done\n"
            "threw JNISecurity_GetClusterOption: called before Parsing Done\n"
            "threw JNISecurity_IsKerberosEnabled: NULL cluster name argument\n"
            "0 true false\n"
            "0 22 false\n"
            "0 0 false 22 threw JNISecurity_SetClusterOption: NULL cluster name argument\n"
            "7443 7443 null true [] false false threw JNISecurity_GetClusterOption: NULL cluster "
            "name argument\n"
            "threw JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument\n"
            "threw JNISecurity_PopulateServerKeyAndTicket: NULL cluster name argument\n"
            "threw JNISecurity_BlacklistAndCloseConnections: Number of user ids does not equal "
            "number of blacklist times passed\n"
            "threw JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.\n"
            "threw JNISecurity_BlacklistAndCloseConnections: No blacklisting times specified.\n"
            "threw JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.\n"
            "0 true 0 0\n"
            "slot3 null 2\n"
            "slot4 null 22\n"
            "slot-1 null 22\n"
            "2 22\n"
            "false false null 19\n");
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
}

TEST(JavaNativesRuntime, ProcessWideNativesOfTheFileSystemClient) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"process"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "0 0\n0 0\n3 2\n");
}

TEST(JavaNativesSecurity, ManyThreadsSealOpenAndFailAtOnce) {
  SKIP_IF_SANITIZED();
  const test::ProgramResult result = RunJava({"security-threads"});
  EXPECT_EQ(result.status, 0) << result.output;
  // Lines of the library's trace may come between those of the harness when calls fail, so they
  // are taken out before the count of wrong results is compared.
  EXPECT_EQ(WithoutTraces(result.output), "wrong=0\n");
}

// A client of a cluster that the cluster list does not name is held by no entry, so nothing can
// hand it out again: its last close ends it, threads and memory. A program that opens and closes
// one a task holds as much after 2,000 of them as after 50. The cluster list names no such
// cluster's security, so it is taken to be secure: the ticket file carries the cluster's ticket
// under that name too.
TEST(JavaNativesClient, AClientOfAClusterThatTheListDoesNotNameEndsWithItsClose) {
  SKIP_IF_SANITIZED();
  // The cluster must be secure, because the client will ask for security on meeting an unknown
  // name. Against a cluster without it there would be no ticket to copy.
  MiniCluster cluster({.secure = true});
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  std::ifstream in(MiniCluster::TicketFile());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // The name and the space after it are checked because the next lines cut the name off by its
  // length alone.
  ASSERT_TRUE(line.starts_with(cluster.name() + " ")) << line;
  constexpr char kUnlisted[] = "unlisted.example";
  const std::string tickets = test::MakeTempDir() + "/tickets";
  // Only the name in front is exchanged: a line "c1 abc" of a cluster c1 becomes "unlisted.example
  // abc". The ticket stays as it was and is still good for the same servers.
  test::PutFile(tickets, kUnlisted + line.substr(cluster.name().size()) + "\n");

  const test::ProgramResult result =
      RunJava({"client-churn", kUnlisted, DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "2000"},
              {"VEKT_TICKETFILE_LOCATION=" + tickets});
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream marked(Marked(result.output));
  std::map<std::string, std::pair<long, long>> held;
  // Each marked line is a name and two numbers: what the process held after the early rounds and
  // what it held at the end.
  for (std::string name; marked >> name;) marked >> held[name].first >> held[name].second;
  // The count is checked first because operator[] adds a missing name with two zeros, and zeros
  // would pass each of the comparisons below.
  ASSERT_EQ(held.size(), 3u) << result.output;
  // Each round held a thread and about 2 MiB before its client was ended.
  EXPECT_LE(held["threads"].second, held["threads"].first + 16) << result.output;
  EXPECT_LE(held["fds"].second, held["fds"].first + 16) << result.output;
  // The figures are in KiB, so 256 MiB of growth are allowed. If each of the 1,950 later rounds
  // left its 2 MiB behind, the growth would be about 3,900 MiB. The slack of 16 for threads and
  // descriptors is as far below 1,950.
  EXPECT_LE(held["rss"].second, held["rss"].first + 256 * 1024) << result.output;
}

// Two Java file systems of one cluster share its client: the first close leaves the second at
// work. Its seeded batches of pages, with gaps, partial pages and long adjacent stretches, land in
// the cluster's own store as the Java side's model of the file has them.
TEST(JavaNativesClient, TwoFileSystemsShareAClientAndTheirPagesReachTheStore) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg file = cluster.Put("/dir/file300", std::string(300, 'x'));
  cluster.Put("/w", "");
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const std::string model = test::MakeTempDir() + "/model";
  // The harness looks this name up through the client, and the "userinfo" line must give back the
  // uid of this process.
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);

  // The harness is driven by hand because it has to pause in the middle: the cluster is told to
  // fail only after the first part has run.
  Subprocess java(Java({"client", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
                        getVektBuildVersion(), getVektBuildVersionId(), me->pw_name, model, "7"}),
                  JavaEnvironment());
  std::string output;
  // Lines are gathered until the harness asks to go on. An empty line ends the loop too, so that a
  // harness that stopped early leads to the failed checks below and not to endless reading.
  for (std::string line = java.ReadLine(); !line.empty() && line != "> ask";
       line = java.ReadLine()) {
    output += line + "\n";
  }
  // At this moment Java waits for its input. The rule must be in place before "go" is written, or
  // the status call that is meant to fail could reach a cluster that still answers.
  cluster.On(zivu::ClusterInfoProc).Fail(EIO);
  java.Write("go\n");
  java.CloseInput();
  // The loop took the "> ask" line without keeping it, so it is put back for the comparison with
  // the full expected text.
  output += "> ask\n" + java.ReadAll();
  ASSERT_EQ(java.Wait(), 0) << output;

  const std::string attrs = FidText(file) + " size=300 chunk=268435456 compress=true";
  // Some numbers show how unsigned values look in Java's signed types. The mode of the table is
  // 33188, octal 100644, which a 16-bit short holds as 33188 - 65536 = -32348; the directory's
  // 16877, octal 40755, fits. In the same way 4000000000 in an int reads as 4000000000 -
  // 4294967296 = -294967296.
  EXPECT_EQ(
      Marked(output),
      "unknown 0 99\n"
      "case 0 99\n"
      "refused 0 22\nrefused 0 22\nrefused 0 22\nrefused 0 22\nrefused 0 22\n"
      "refused 0 22\n"
      "first true 0\n"
      "second true 0\n"
      "nowhere 0 11\n"
      "open " +
          attrs +
          " 99 true\n"
          "again " +
          attrs +
          " 99 true\n"
          "filled 300 true true\n"
          "closed 0 0\n"
          "refused null 22 null 22 null 2 null 22\n"
          "userinfo 0 " +
          std::to_string(getuid()) +
          " true 22\n"
          "table [5, false, true, false, 4464, 1048576, 12, 13, -32348, root, root, auth, "
          "null, given/path, false, unknown, true, -1, 16, 3, null, 0, 0, 0, 0, true, false, 2, "
          "FTKvStore, FSTKvIndexTable, 2049, 17, 4, -294967296, 7, 9, 11, 0, true]\n"
          "dir [5, true, false, false, 4464, 1048576, 12, 13, 16877, root, root, other:7222, "
          "null, /vekt/" +
          cluster.name() +
          "/a/b, true, lz4, false, -1, 16, 3, vol1, 2050, 16, "
          "65536, 1, false, true, 2, FTDirectory, FSTInval, 2049, 17, 4, -294967296, 7, 9, 11, "
          "0, false]\n"
          "location fsrv1:5660 254 300 fsrv1 268435456 134217728 2049.32.7 3\n"
          "no hosts [] [] m 268435456 134217728 2049.32.7 3\n"
          "compression default lzf lz4 zlib unknown unknown unknown 0:2 0:0 -1:0 -1:0 -1:0 "
          "-1:9\n"
          "counts [10, 2, 1, 1, 1, 1, 1, 0]\n"
          "opened true 99\n"
          "batches wrong=0\n"
          "refused -22 -22 -22 -22 -22 -22 -22\n"
          "flush 0 advise 0 0 -22\n"
          "close 0\n"
          "status true\n"
          "ask\n"
          "failed status 0 0 0\n"
          "done\n");
  EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  std::ifstream written(model, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(written)),
                             std::istreambuf_iterator<char>());
  // "/w" starts out empty, so an empty model would equal a file that was never written. More than
  // 20 pages, 163,840 bytes, prove that the batches did write something.
  ASSERT_GT(expected.size(), 20 * 8192u);
  // EXPECT_TRUE is used because EXPECT_EQ would print both files, which are long and binary, when
  // they differ.
  EXPECT_TRUE(cluster.Get("/w") == expected);
}

// Java threads that change users from call to call: every request goes out as the user of the
// call that made it, the default user for a null or a plain user object.
TEST(JavaNativesClient, EachRequestCarriesTheUserOfTheCallThatMadeIt) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster({.secure = true});
  // Four files of 100 pages give the threads plenty of room for offsets. The harness uses every
  // offset once, and by its offset a request is matched to the call that made it.
  for (int t = 0; t < 4; ++t) cluster.Put("/id/" + std::to_string(t), std::string(100 * 8192, 'i'));
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"identity", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "11"});
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream model(Marked(result.output));
  std::map<std::string, std::string> expected;  // Offset to "uid gids" or "default".
  std::string last;
  for (std::string line; std::getline(model, line);) {
    // The first word is the offset and the rest is the user as the harness set it. The closing
    // "failed" line is no such pair and stays out of the map, but is kept in `last`.
    if (!line.starts_with("failed"))
      expected[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    last = line;
  }
  EXPECT_EQ(last, "failed 0");
  // Offsets used twice would fall together in the map, so a size of 100 shows that there were 100
  // calls with different offsets.
  ASSERT_EQ(expected.size(), 100u) << result.output;

  std::map<std::string, std::string> sent;
  for (const auto& request : cluster.Requests<AdviseFileRequest>(AdviseFileProc)) {
    const std::string key = std::to_string(request.offset());
    const CredentialsMsg& creds = request.creds();
    std::string gids;
    for (const uint32_t gid : creds.gids()) gids += (gids.empty() ? "" : ",") + std::to_string(gid);
    // The harness writes "default" where it set no user, and for such a call the request carries
    // the uid of this process. A user without groups leaves a space at the end, which the model's
    // line must have as well.
    sent[key] = creds.uid() == getuid() ? "default" : std::to_string(creds.uid()) + " " + gids;
  }
  // Comparing whole maps also finds a request that was never sent and one that no call accounts
  // for.
  EXPECT_EQ(sent, expected);
}

// Directories and links by path: trailing slashes, missing parents with and without creation,
// one retry after a stale answer, and the refusals before any request.
TEST(JavaNativesClient, DirectoriesAndLinksByPath) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  // With Once, only the first request for this name fails; the retry reaches the server and makes
  // the directory. The rule for the link below works the same way.
  cluster.On(MkdirSUProc)
      .If<MkdirRequest>([](const auto& r) { return r.name() == "stale"; })
      .Once()
      .Fail(ESTALE);
  cluster.On(SymlinkProc)
      .If<SymlinkRequest>([](const auto& r) { return r.name() == "sl"; })
      .Once()
      .Fail(ESTALE);
  // The target is longer than the client returns: of its 5,000 characters 4095 come back, which is
  // Linux's path limit of 4096 less the terminating zero.
  cluster.Symlink("/long", std::string(5000, 'x'));
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"paths", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId()});
  ASSERT_EQ(result.status, 0) << result.output;
  ASSERT_TRUE(cluster.Exists("/a/b"));
  // The fid in the output is compared with the one that the cluster itself reports, so the natives
  // must return the directory at the end of the path and not one of its parents.
  const std::string b = FidText(cluster.Stat("/a/b").fid);
  EXPECT_EQ(Marked(result.output),
            "mkdirs | 2 2 | 0 0 " + b + " | 0 0 " + b +
                " | 0 0 | 0 0 | 22 22 | 22 22 | 22 22 | 22 22 | 22 22\n"
                "symlinks 0 2 0 0 36 22 22 22\n"
                "readlink | ../x 0 | t 0 | s 0 | null 2 | null 22 | null 22\n"
                "long 4095\n"
                "fresh ../x 0\n");
  EXPECT_EQ(cluster.Get("/a/l"), "../x");
  EXPECT_TRUE(cluster.Exists("/d"));
  EXPECT_TRUE(cluster.Exists("/stale"));
  EXPECT_EQ(cluster.Get("/sl"), "s");
  // The call that was to make this link did not ask for missing parents to be created, so it fails
  // with 2 and must leave nothing behind.
  EXPECT_FALSE(cluster.Exists("/n/m/l"));
  int staleTries = 0;
  for (const auto& r : cluster.Requests<MkdirRequest>(MkdirSUProc))
    staleTries += r.name() == "stale";
  // Two requests are the stale one and its single retry. One would mean that nothing was tried
  // again, three that the client does not stop after one retry. The count for the link below reads
  // the same way.
  EXPECT_EQ(staleTries, 2);
  int linkTries = 0;
  for (const auto& r : cluster.Requests<SymlinkRequest>(SymlinkProc)) linkTries += r.name() == "sl";
  EXPECT_EQ(linkTries, 2);
}

// Attributes by path and by fid: a link's own status and target, a mode that follows a final link,
// refusals before any request, one retry after a stale answer and none after a failed lookup; and
// cuts that never grow a file, nor touch a directory or a file that this client holds open; and the
// pieces of a range, the first 64 KiB from the file's own fid too when asked for them; and hard
// links, into a directory under the source's name, never over an entry or from a directory.
TEST(JavaNativesClient, AttributesByPathAndFid) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  cluster.Put("/f", "four");
  cluster.Symlink("/l", "f");
  const FidMsg g = cluster.Put("/g", "");
  const FidMsg stale = cluster.Put("/stale", "");
  const FidMsg gone = cluster.Put("/gone", "");
  const FidMsg t = cluster.Put("/t", std::string(100, 't'));
  cluster.Symlink("/tl", "t");
  cluster.MakeDir("/d");
  cluster.Put("/h", "held");
  SetattrMsg chunked;
  chunked.set_chunksize(131072);
  chunked.set_datainprimaryfid(false);
  // The 300,000 bytes are cut at multiples of 131,072: two full pieces and, from 262,144 on, the
  // remaining 37,856. These are the numbers in the "blocks" line. A range within one piece keeps
  // its own edges, as in 140000+10.
  cluster.Put("/chunks", std::string(300000, 'c'), chunked);
  cluster.Put("/small", std::string(1000, 's'));
  // Protobuf messages have no equality of their own, so both sides are turned into Fid before they
  // are compared.
  cluster.On(SetattrSUProc)
      .If<SetattrRequest>([&](const auto& r) { return Fid(r.node()) == Fid(stale); })
      .Once()
      .Fail(ESTALE);
  // Without Once this rule stays. The retry fails as the first request did, and the error reaches
  // Java as 2.
  cluster.On(SetattrSUProc)
      .If<SetattrRequest>([&](const auto& r) { return Fid(r.node()) == Fid(gone); })
      .Fail(ENOENT);
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"attributes", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), FidText(g)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(Marked(result.output),
            "getattr | 4 true 666 null /f | 1 false 666 f /l | null 2 | null 22\n"
            "setattr | 0 0 | 0 0 | 0 0 | 22 22 | 0 0 | -1 1 | 22 22 | 22 22 | 22 22 | 2 2 | 0 0 "
            "| 2 2\n"
            "after 4 true 600 null /f\n"
            "truncate | 0 0 | 1 1 | 1 1 | 0 0 | 21 21 | 16 16 | 22 22 | 22 22 | 2 2\n"
            "blocks | 0+131072 131072+131072 262144+37856 0 | 0+131072 0+131072 131072+131072 "
            "262144+37856 0 | 140000+10 0 | 0+1000 0 | 0 | null 0 | null 22 | null 0\n"
            "links 0 0 21 17 20 2 22 22 1 2\n");
  // A hard link is another name of the same file, so the fids must be equal. Together with "/f"
  // itself the two new names explain the link count of 3 below.
  EXPECT_EQ(FidText(cluster.Stat("/lnk").fid), FidText(cluster.Stat("/f").fid));
  EXPECT_EQ(FidText(cluster.Stat("/d/f").fid), FidText(cluster.Stat("/f").fid));
  EXPECT_EQ(cluster.Stat("/f").attr.nlink(), 3u);
  EXPECT_EQ(cluster.Get("/t"), std::string(40, 't')) << "cut through the link";
  // The mask keeps the permission bits and drops the file type, which the mode holds as well.
  EXPECT_EQ(cluster.Stat("/f").attr.mode() & 07777, 0600u);
  EXPECT_EQ(cluster.Stat("/g").attr.mode() & 07777, 0640u);
  EXPECT_EQ(cluster.Stat("/f").attr.compressortype(), 2u);
  // The time was set on the link itself. Had the call followed the link, this value would be on
  // "/f" instead.
  EXPECT_EQ(cluster.Stat("/l").attr.mtime().sec(), 1234u);
  EXPECT_EQ(cluster.Stat("/stale").attr.mode() & 07777, 0600u);
  // The requests of both procedures are counted together by file, because an attribute change may
  // be sent through either.
  std::map<std::string, int> sent;
  for (const auto proc : {SetattrProc, SetattrSUProc}) {
    for (const auto& r : cluster.Requests<SetattrRequest>(proc)) ++sent[FidText(r.node())];
  }
  EXPECT_EQ(sent[FidText(stale)], 2);
  EXPECT_EQ(sent[FidText(gone)], 2);
  EXPECT_EQ(sent[FidText(t)], 2) << "a cut to the same size is sent, a growth is not";
  EXPECT_EQ(sent.size(), 6u) << "the refused calls sent nothing";
  // A failed lookup is the answer: it is neither dropped from the caches nor tried again.
  int walksToMissing = 0;
  for (const auto& r : cluster.Requests<PathWalkPlusRequest>(PathWalkPlusProc)) {
    walksToMissing += std::ranges::count(r.pathcomponents(), std::string("missing"));
  }
  // Each walk is counted as often as "missing" appears in its path. A retry after a failed lookup
  // would add walks and raise the number.
  EXPECT_EQ(walksToMissing, 5);
}

// Mounts, volume links and snapshots: each goes to the server of the right directory or volume,
// a path without a parent is refused before any request, and the snapshot's credentials carry
// the cluster operations asked for, none included.
TEST(JavaNativesClient, VolumesAreMountedLinkedAndSnapshotted) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg apps = cluster.MakeDir("/apps");
  cluster.MakeDir("/apps/links");
  const FidMsg root = cluster.CreateVolume("vol1");
  // The first two requests are answered and each later one fails. The order of the calls in the
  // harness therefore decides which of them sees the error.
  cluster.On(zivu::GetZkConnectStringProc).After(2).Fail(EIO);
  cluster.On(zivu::ClusterInfoProc).Fail(EIO);
  uint32_t volId = 0;
  {
    // The block ends this client before Java starts. It serves only to learn the volume's id from
    // the container of its root, since the harness needs that id as an argument.
    TestClient client(cluster);
    int err = 0;
    volId = client->GetCidCache().GetVolIdForCid(root.cid(), &err);
    ASSERT_EQ(err, 0);
  }
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"volumes", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), std::to_string(volId),
               std::to_string(root.cid()), std::to_string(apps.cid()), std::to_string(apps.cinum()),
               std::to_string(apps.uniq())});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(Marked(result.output),
            "mount 0 -1 2\n"
            "link 0 0 -1 2\n"
            "unlink 0 -1 -1\n"
            "snapshot 0 0 17\n"
            "names vol1 vol1 null\n"
            "unmount 0\n"
            "zk true true true true null\n");
  // Asked once for the two cached answers, and again for each uncached one, the last of which
  // failed and kept the string that the cache had.
  EXPECT_EQ(cluster.Count(zivu::GetZkConnectStringProc), 3u);
  // The volume was mounted here and unmounted again at the end, so the mount point must be gone
  // while the cluster's other entries stay.
  EXPECT_FALSE(cluster.Exists("/apps/vol1"));
  EXPECT_EQ(cluster.List("/apps/links"), std::vector<std::string>{"l1"});
  std::vector<uint64_t> masks;
  for (const auto& request : cluster.Requests<SnapVolumeV2Request>(SnapVolumeV2Proc)) {
    // The capabilities have to be present even when no operation was asked for. An absent message
    // would read as a mask of 0 too, so the mask alone could not show the difference.
    ASSERT_TRUE(request.creds().has_capabilities());
    masks.push_back(request.creds().capabilities().clusteropsmask());
  }
  // All three snapshot requests reached the server, the last one included, which failed with 17.
  // The 6 is the mask given for the second, bits 1 and 2, and it must not linger in the third.
  EXPECT_EQ(masks, (std::vector<uint64_t>{0, 6, 0}));
}

// Opens by fid, with and without the caller's word for the file, and tree removal below a
// directory known by fid, with and without a name.
TEST(JavaNativesClient, FilesAndTreesAddressedByFid) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg dir = cluster.MakeDir("/dir");
  const FidMsg file = cluster.Put("/dir/f", std::string(1000, 'f'));
  cluster.MakeDir("/dir/sub");
  const FidMsg tree = cluster.MakeDir("/t");
  cluster.Put("/t/sub/a/b", "x");
  cluster.Put("/t/keep", "x");
  const FidMsg emptied = cluster.MakeDir("/t2");
  cluster.Put("/t2/a/b", "x");
  cluster.Put("/t2/c", "x");
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const MiniCluster::Node server = cluster.NodeNamed(cluster.MasterOf(dir.cid()));
  // The pairs are sorted by number, address first and port second, so the expected text does not
  // depend on the order in which the cluster lists its servers. Sorted as text, an address ending
  // in .10 would come before one ending in .9.
  std::vector<std::pair<uint32_t, uint16_t>> nodes;
  for (const std::string& name : cluster.ServersOf(dir.cid())) {
    nodes.emplace_back(cluster.NodeNamed(name).ip, cluster.NodeNamed(name).port);
  }
  std::ranges::sort(nodes);
  std::string servers = "servers";
  for (const auto& [ip, port] : nodes)
    servers += " " + DottedAddress(ip) + ":" + std::to_string(port);
  const test::ProgramResult result = RunJava(
      {"fids", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
       getVektBuildVersion(), getVektBuildVersionId(), FidText(file), FidText(dir), FidText(tree),
       FidText(emptied), DottedAddress(server.ip), std::to_string(server.port)});
  ASSERT_EQ(result.status, 0) << result.output;
  // The file holds 1000 bytes, yet 300 is expected here: the caller's word is taken and the server
  // is not asked. The "open" line below, for an open without such parameters, has the true 1000.
  const std::string given = FidText(file) + " size=300 chunk=268435456 compress=true 99";
  EXPECT_EQ(Marked(result.output), servers + " | null\n" + "params | " + given +
                                       " | null 22 | null 22 | null 22 | " + given + " | " + given +
                                       "\n" + "attrs 77 " + FidText(file) +
                                       " size=77 chunk=1048576 compress=true true -1 -1\n" +
                                       "gateways null 2\n" + "open | " + FidText(file) +
                                       " size=1000 chunk=268435456 compress=true 99 | null 22"
                                       " | null 22 | null 22 | null 2\n"
                                       "remove 0:99 0:99 22:22 22:22 22:22\n");
  // For "/t" a name was given, so only the tree "sub" under it goes. For "/t2" there was no name:
  // all it holds is removed, but the directory itself stays.
  EXPECT_EQ(cluster.List("/t"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(cluster.List("/t2").empty());
  EXPECT_TRUE(cluster.Exists("/t2"));
}

// Listings with statuses: each entry's full path, link targets, fid paths whose rest is walked
// from the fid, one retry after a stale listing, and full paths at the length limit.
TEST(JavaNativesClient, ListingsGiveEachEntryItsPathAndLinkTarget) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg b = cluster.MakeDir("/a/b");
  cluster.Put("/a/b/x", "x");
  cluster.Symlink("/a/b/l", "../x");
  cluster.Put("/a/b/sub/z", "z");
  cluster.MakeDir("/empty");
  const FidMsg stale = cluster.MakeDir("/stale");
  cluster.Put("/stale/s", "s");
  cluster.On(ReaddirProc)
      .If<ReaddirRequest>([&](const auto& r) { return Fid(r.parent()) == Fid(stale); })
      .Once()
      .Fail(ESTALE);
  // Sixteen components of 250 characters: a name of 78 makes a full path of 4095 characters.
  std::string deep;
  // Fifteen components with their slashes make 15 * 251 = 3765 characters, and one more makes
  // 4016. A slash and a name of 78 then give 4095, which is still listed, while a name of 79 gives
  // 4096 and the whole listing fails with 36.
  for (int i = 0; i < 15; ++i) deep += "/" + std::string(250, 'd');
  cluster.Put(deep + "/" + std::string(250, 'p') + "/" + std::string(78, 'e'), "");
  cluster.Put(deep + "/" + std::string(250, 'q') + "/" + std::string(79, 'f'), "");
  // A link whose target cannot be read is listed without one, and the listing still succeeds.
  const FidMsg unreadable = cluster.Symlink("/broken/bad", "t");
  cluster.Symlink("/broken/good", "t");
  // There is no Once here, so reading this link fails however often it is tried, and the listing
  // cannot get its target by a retry.
  cluster.On(ReadlinkProc)
      .If<ReadlinkRequest>([&](const auto& r) { return Fid(r.node()) == Fid(unreadable); })
      .Fail(EIO);

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const std::string fidPath = "/.vekt::fid::" + FidText(b);
  // The argument "-" gives the line with nothing ahead of its colon, which is refused with 22. The
  // same directory is asked for with and without a slash at the end, by path and by fid, to show
  // that no entry gets a double slash.
  const test::ProgramResult result =
      RunJava({"listing", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), "/a/b", "/a/b/", "/a", fidPath,
               fidPath + "/sub", fidPath + "/", "/empty", "/stale", "/missing", "-",
               deep + "/" + std::string(250, 'p'), deep + "/" + std::string(250, 'q'), "/broken"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(Marked(result.output),
            "/a/b: /a/b/l->../x,/a/b/sub,/a/b/x 99\n"
            "/a/b/: /a/b/l->../x,/a/b/sub,/a/b/x 99\n"
            "/a: /a/b 99\n" +
                fidPath + ": " + fidPath + "/l->../x," + fidPath + "/sub," + fidPath + "/x 99\n" +
                fidPath + "/sub: " + fidPath + "/sub/z 99\n" + fidPath + "/: " + fidPath +
                "/l->../x," + fidPath + "/sub," + fidPath +
                "/x 99\n"
                "/empty:  99\n"
                "/stale: /stale/s 99\n"
                "/missing: null 2\n"
                ": null 22\n"
                "4016 characters: 4095-char 99\n"
                "4016 characters: null 36\n"
                "/broken: /broken/bad,/broken/good->t 99\n");
  int staleListings = 0;
  for (const auto& r : cluster.Requests<ReaddirRequest>(ReaddirProc)) {
    staleListings += Fid(r.parent()) == Fid(stale);
  }
  // One listing was answered as stale and one was the retry; a directory this small needs no
  // second read.
  EXPECT_EQ(staleListings, 2);
}

// Lite listings: pages by path or fid continued from the cookie, full paths at the length limit,
// one retry after a stale read; whole directories printed, a large one over several reads; and
// trees counted by type, a directory larger than one read included.
TEST(JavaNativesClient, LiteListingsPageAndPrint) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg b = cluster.MakeDir("/a/b");
  const FidMsg x = cluster.Put("/a/b/x", "x");
  const FidMsg l = cluster.Symlink("/a/b/l", "../x");
  const FidMsg sub = cluster.MakeDir("/a/b/sub");
  cluster.Symlink("/lb", "a/b");
  cluster.MakeDir("/empty");
  const FidMsg stale = cluster.MakeDir("/stale");
  cluster.Put("/stale/s", "s");
  cluster.On(ReaddirProc)
      .If<ReaddirRequest>([&](const auto& r) { return Fid(r.parent()) == Fid(stale); })
      .Once()
      .Fail(ESTALE);
  constexpr int kBig = 12000;
  for (int i = 0; i < kBig; ++i) cluster.Put("/big/" + std::to_string(i), "");
  // More entries than one read returns, with names long enough that a reply holds few of them,
  // and a directory among them whose file must be counted too.
  constexpr int kWide = 20000;
  // The names are 196 to 200 characters long: 195 letters and a number of one to five digits.
  for (int i = 0; i < kWide; ++i)
    cluster.Put("/wide/" + std::string(195, 'w') + std::to_string(i), "");
  // With this, "/wide" holds 20,000 files and one directory with one file. Counting "/wide" itself
  // gives 2 directories and 20,001 files, 20,003 in all, as the "count /wide" line expects. A
  // count that lost its place between two reads would come out lower or higher.
  cluster.Put("/wide/" + std::string(200, 's') + "/inner", "");
  std::string deep;
  for (int i = 0; i < 15; ++i) deep += "/" + std::string(250, 'd');
  cluster.Put(deep + "/" + std::string(250, 'p') + "/" + std::string(78, 'e'), "");
  cluster.Put(deep + "/" + std::string(250, 'q') + "/" + std::string(79, 'f'), "");

  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  const test::ProgramResult result =
      RunJava({"lite", cluster.name(), DottedAddress(zivu.ip), std::to_string(zivu.port),
               getVektBuildVersion(), getVektBuildVersionId(), std::to_string(b.cid()),
               std::to_string(b.cinum()), std::to_string(b.uniq()),
               deep + "/" + std::string(250, 'p'), deep + "/" + std::string(250, 'q')});
  ASSERT_EQ(result.status, 0) << result.output;
  // The entries come in the order in which they were made above. The same text is expected for
  // "/a/b" and "/a/b/", so the slash at the end must not be doubled in the paths.
  const std::string ab =
      " [/a/b/x FTRegular false true given,/a/b/l FTSymLink false false given,"
      "/a/b/sub FTDirectory true false given] 0\n";
  // In the counts the total comes first, then directories, files and links. For "/a" these are 3
  // directories ("/a", "/a/b" and "sub"), one file and one link, 5 in all. "/lb" counts as a
  // single link, so counting does not follow it, although listing it does.
  EXPECT_EQ(Marked(result.output),
            "lite /a/b" + ab + "lite /a/b/" + ab +
                "lite /lb [/lb/x FTRegular false true given,/lb/l FTSymLink false false given,"
                "/lb/sub FTDirectory true false given] 0\n"
                "lite /empty [] 0\n"
                "lite /missing null 2\n"
                "lite  null 22\n"
                "lite /stale [/stale/s FTRegular false true given] 0\n"
                "fid [/other/x FTRegular false true auth,/other/l FTSymLink false false auth,"
                "/other/sub FTDirectory true false auth] 0\n"
                "paged | /a/b/x /a/b/l | /a/b/sub |\n"
                "deep 1 0\n"
                "deep null 36\n"
                "listed /a/b 0 0\n"
                "listed /big 0 0\n"
                "listed /missing 2 2\n"
                "listed  22 22\n"
                "count /a [5, 3, 1, 1, 0, 0, 0, 0] 0\n"
                "count /a/b/x [1, 0, 1, 0, 0, 0, 0, 0] 0\n"
                "count /empty [1, 1, 0, 0, 0, 0, 0, 0] 0\n"
                "count /lb [1, 0, 0, 1, 0, 0, 0, 0] 0\n"
                "count /wide [20003, 2, 20001, 0, 0, 0, 0, 0] 0\n"
                "count /missing null 2\n"
                "count  null 22\n");
  int staleReads = 0;
  for (const auto& r : cluster.Requests<ReaddirRequest>(ReaddirProc)) {
    staleReads += Fid(r.parent()) == Fid(stale);
  }
  EXPECT_EQ(staleReads, 2);
  std::set<std::string> printed;
  int lines = 0;
  std::istringstream out(result.output);
  for (std::string line; std::getline(out, line);) {
    // Marked lines are the harness's results. The rest of the output is what the natives print
    // themselves, one line for each entry.
    if (line.starts_with("> ")) continue;
    ++lines;
    printed.insert(line);
  }
  // The entries of "/big" and the three of "/a/b" are printed; the missing and the empty path
  // print nothing. Any other unmarked line would raise the count.
  EXPECT_EQ(lines, kBig + 3);
  // The set drops repeated lines, so its size equals the number of lines only if all of them
  // differ. A read that started again too early would show here.
  EXPECT_EQ(printed.size(), static_cast<size_t>(kBig + 3)) << "no entry printed twice";
  EXPECT_TRUE(printed.contains("- " + FidText(x) + "\t/a/b/x"));
  EXPECT_TRUE(printed.contains("l " + FidText(l) + "\t/a/b/l"));
  EXPECT_TRUE(printed.contains("d " + FidText(sub) + "\t/a/b/sub"));
  EXPECT_TRUE(printed.contains("- " + FidText(cluster.Stat("/big/11999").fid) + "\t/big/11999"));
}

// Accounts of this machine as the name service wrapper presents them to the programs that it
// is loaded into: every user and group native must agree with the system's own tools under it.
class UnixAccounts {
 public:
  UnixAccounts() {
    // The process's own user must be in the list for the login name to be found. For root the
    // first line of the file does this already, and a second entry for uid 0 would make the answer
    // ambiguous.
    const std::string me = getuid() == 0 ? "" : "me:x:" + std::to_string(getuid()) + ":0::/:/x\n";
    std::string huge = "huge:x:5004:";
    // The 10,000 members "m10000" to "m19999" with their commas make a line of about 70,000 bytes.
    // A lookup with a small buffer gets ERANGE for it and has to try again with a larger one. The
    // 100,000 characters in carol's entry do the same for users.
    for (int i = 0; i < 10000; ++i) huge += (i == 0 ? "m" : ",m") + std::to_string(10000 + i);
    Write(passwd_, "root:x:0:0:root:/root:/bin/sh\n" + me +
                       "alice:x:4001:5001:Alice:/home/alice:/bin/sh\n"
                       "bob:x:4002:5002::/home/bob:/bin/sh\n"
                       "carol:x:4003:5001:" +
                       std::string(100000, 'c') + ":/home/carol:/bin/sh\n");
    // The groups overlap on purpose: alice has 5001 as her own group and is a member of 5002 and
    // 5003, while bob has 5002 and is a member of 5001. "lonely" has no members at all.
    Write(group_,
          "root:x:0:\nstaff:x:5001:bob\ndev:x:5002:alice\nops:x:5003:alice,carol\n"
          "lonely:x:5005:\n" +
              huge + "\n");
  }

  // For a program without the sanitizer's runtime, or for the virtual machine with it.
  std::vector<std::string> Environment(bool forJava) const {
    std::string preload = kWrapper;
#ifdef SANITIZER_RUNTIME
    // The address sanitizer's runtime has to come first among the loaded libraries and ends the
    // program otherwise, so it goes ahead of the wrapper.
    if (forJava) preload = SANITIZER_RUNTIME " " + preload;
#endif
    std::vector<std::string> variables = {"LD_PRELOAD=" + preload, "NSS_WRAPPER_PASSWD=" + passwd_,
                                          "NSS_WRAPPER_GROUP=" + group_};
    if (forJava) {
      for (const std::string& variable : JavaEnvironment()) {
        // The sanitizer's library is in `preload` already. Taking its variable over as well would
        // put LD_PRELOAD into the list twice, with one value lacking the wrapper.
        if (!variable.starts_with("LD_PRELOAD=")) variables.push_back(variable);
      }
    }
    return variables;
  }

  // The first line of a system tool's answer.
  std::string Tool(std::vector<std::string> argv) const {
    Subprocess tool(argv, Environment(false));
    tool.CloseInput();
    std::string line = tool.ReadLine();
    // The exit status is not looked at. A tool that finds nothing prints no line, and the caller
    // sees an empty string.
    tool.Wait();
    return line;
  }

 private:
  static constexpr const char* kWrapper = NSS_WRAPPER_LIBRARY;

  static void Write(const std::string& path, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before any program reads it.
    std::ofstream(path) << text;
  }

  // Members are initialised in the order of their declaration, and both paths are built from dir_,
  // so it has to stay first.
  const std::string dir_ = test::MakeTempDir();
  const std::string passwd_ = dir_ + "/passwd";
  const std::string group_ = dir_ + "/group";
};

// A field of a line of getent's.
std::string Field(const std::string& line, int index) {
  // Fields are counted from 0. In "staff:x:5001:bob" index 3 moves the start to 6, 8 and 13 and
  // gives "bob". For the last field find returns npos, and substr then takes all that is left. The
  // line must have more than `index` fields, since a colon that is not found sends the start back
  // to 0.
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = line.find(':', start) + 1;
  return line.substr(start, line.find(':', start) - start);
}

// What the cluster's directory knows beyond this machine: a user with many groups, one with
// groups but no uid, a group, a uid and a gid with empty names.
void AddClusterAccounts(MiniCluster& cluster) {
  using zivu::ResolveKeyCloakUserRequest, zivu::ResolveKeyCloakUserResponse;
  cluster.On(zivu::ResolveKeyCloakUserProc)
      .Answer<ResolveKeyCloakUserRequest, ResolveKeyCloakUserResponse>(
          [](const ResolveKeyCloakUserRequest& request, ResolveKeyCloakUserResponse& reply) {
            CredentialsMsg& creds = *reply.mutable_creds();
            // A request names its user either by name or by uid, and the field that is not set
            // reads as empty or 0. Testing both lets one branch answer both kinds.
            if (request.username() == "zelda" || request.uid() == 7001) {
              creds.set_uid(7001);
              for (uint32_t gid : {7002, 7003, 7004}) creds.add_gids(gid);
              creds.set_username("zelda");
            } else if (request.username() == "nouid") {
              // No uid is set, so asking for this user's id must fail while the groups are still
              // returned.
              creds.add_gids(7005);
            } else if (request.uid() == 7777) {
              // The name is set, though it is empty, and the native must hand that empty name to
              // Java. The group 7003 below has no name set at all, and for it the native throws.
              creds.set_uid(7777);
              creds.set_username("");
            } else {
              // The credentials were created at the top of the handler, so they are taken out
              // again: a refusal carries a status only.
              reply.clear_creds();
              reply.set_status(ENOENT);
            }
          });
  using zivu::ResolveGroupRequest, zivu::ResolveGroupResponse;
  cluster.On(zivu::ResolveGroupProc)
      .Answer<ResolveGroupRequest, ResolveGroupResponse>(
          [](const ResolveGroupRequest& request, ResolveGroupResponse& reply) {
            if (request.groupname() == "zgroup" || request.gid() == 7002) {
              reply.set_groupname("zgroup");
              reply.set_gid(7002);
            } else if (request.gid() == 7003) {
              reply.set_gid(7003);
            } else {
              reply.set_status(ENOENT);
            }
          });
}

TEST(JavaNativesSecurity, UserAndGroupNativesAgreeWithTheSystemAndAskTheClusterForTheRest) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  AddClusterAccounts(cluster);
  const UnixAccounts accounts;
  // The words "users", "groups", "uids" and "gids" each begin a section, and what follows up to
  // the next one is looked up in that way. "-" stands for a missing name, for which the natives
  // throw.
  const test::ProgramResult result = RunJava(
      {"unix",   "users", "alice", "bob",    "carol",  "zelda",   "nouid", "nobody-here", "-",
       "groups", "staff", "huge",  "lonely", "zgroup", "nogroup", "-",     "uids",        "4001",
       "7001",   "7777",  "9999",  "gids",   "5004",   "7002",    "7003",  "9998"},
      accounts.Environment(true));
  ASSERT_EQ(result.status, 0) << result.output;

  std::string expected;
  for (const char* user : {"alice", "bob", "carol"}) {
    // What the natives must say about the machine's own accounts is not written down here but
    // asked of getent and id, run under the same wrapper and the same files.
    const std::string entry = accounts.Tool({"getent", "passwd", user});
    ASSERT_FALSE(entry.empty()) << user;
    // id -G prints the user's own group first and the others after it, with spaces between. The
    // natives have to give the same order, as the text is compared as a whole.
    expected += std::string("user ") + user + " id=" + Field(entry, 2) +
                " groups=" + accounts.Tool({"id", "-G", user}) + "\n";
  }
  expected +=
      "user zelda id=7001 groups=7002 7003 7004\n"
      "user nouid id=threw Unknown username groups=7005\n"
      "user nobody-here id=threw Unknown username groups=threw Unknown username\n"
      "user - id=threw Missing username groups=threw Missing username\n";
  for (const char* group : {"staff", "huge"}) {
    const std::string entry = accounts.Tool({"getent", "group", group});
    expected += std::string("group ") + group + " id=" + Field(entry, 2) +
                " members=" + Field(entry, 3) + "\n";
  }
  // Accounts known to the cluster alone, and unknown ones, have no system tool to agree with, so
  // their answers are written out. The "login" line is the exception: its name comes from getent,
  // by this process's uid.
  expected +=
      "group lonely id=5005 members=null\n"
      "group zgroup id=7002 members=threw Unknown groupname\n"
      "group nogroup id=threw Unknown groupname members=threw Unknown groupname\n"
      "group - id=threw Missing group name members=threw Missing group name\n"
      "uid 4001 alice\n"
      "uid 7001 zelda\n"
      "uid 7777 \n"
      "uid 9999 threw Unknown uid\n"
      "gid 5004 huge\n"
      "gid 7002 zgroup\n"
      "gid 7003 threw Unknown gid\n"
      "gid 9998 threw Unknown gid\n"
      "login " +
      Field(accounts.Tool({"getent", "passwd", std::to_string(getuid())}), 0) +
      "\n"
      "setuid threw Unknown username\n";
  EXPECT_EQ(Marked(result.output), expected);
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  // The machine's own users cost no request.
  for (const auto& request :
       cluster.Requests<zivu::ResolveKeyCloakUserRequest>(zivu::ResolveKeyCloakUserProc)) {
    // A request for one of these would mean that the cluster was asked although the machine itself
    // had the answer.
    EXPECT_TRUE(request.username() != "alice" && request.username() != "bob" &&
                request.uid() != 4001)
        << request.username();
  }
}

TEST(JavaNatives, TheClientLibraryExportsThem) {
  // RTLD_NOW resolves every function the library needs at once, so one that is missing fails here
  // and not at its first call. With RTLD_LOCAL the symbols stay out of the global scope and are
  // found only through this handle.
  void* library = dlopen(CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"init",
                           "initServer",
                           "initAndExport",
                           "initAndExportServer",
                           "registerProgramId",
                           "initializeRpcDials",
                           "getIPStatSize",
                           "shrinkSlabs",
                           "copyRpcSlabInfo",
                           "createBindingFor",
                           "createBindingOnServerFor",
                           "createBindingFor2",
                           "createBindingForIps",
                           "createBindingForIps2",
                           "createBindingForIpsWithSrcPort",
                           "createBindingForIpsWithSrcPort2",
                           "closeBinding",
                           "getIpPortFromBinding",
                           "doNotTimeout",
                           "setAllowImpersonation",
                           "sendRequest",
                           "sendReply",
                           "sendReplyAsync",
                           "rejectCall",
                           "waitForRequest",
                           "getTicketFromContext"}) {
    // The virtual machine finds a native by this name: "Java", the package and class with
    // underscores for dots, and the method. A renamed or unexported function would otherwise be
    // noticed only when Java first calls it, with an UnsatisfiedLinkError.
    const std::string symbol = std::string("Java_com_vekt_fs_jni_RpcNative_") + name;
    EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
  }
  for (const char* name : {"allocateByteBuf", "releaseMemory", "decompress"}) {
    const std::string symbol = std::string("Java_com_vekt_fs_jni_Page_") + name;
    EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
  }
  for (const char* name : {"Initialize", "GenerateRandomNumber", "GenerateRandomBlock",
                           "GetEncryptedSize", "GetDecryptedSize", "Encrypt", "Decrypt",
                           "EncodeDataForWritingToKeyFile", "DecodeDataFromKeyFile", "GetHash"}) {
    const std::string symbol = std::string("Java_com_vekt_security_JNISecurity_") + name;
    EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
  }
  for (const char* name :
       {"OpenClient2",   "CloseClient",    "GetUserInfo",        "open",
        "getStatus",     "writeRPC",       "flushJniBuffers",    "adviseFile",
        "closeFile",     "mkdirs",         "createSymlink",      "readlink",
        "readdirplus",   "createVolLink",  "deleteVolLink",      "mountVolume",
        "unmountVolume", "createSnapshot", "createSnapshotLite", "openFidWithParams",
        "openFid",       "removeFid",      "getVolName",         "getVolNameCached",
        "getAttrs",      "getFidServers",  "getGatewayIps",      "getZkConnectString",
        "create",        "createFid",      "createFid2",         "mkdirsFid",
        "remove",        "rename",         "NewFidPath",         "getPathFromFid",
        "readRPC"}) {
    const std::string symbol = std::string("Java_com_vekt_fs_jni_ZazeRavent_") + name;
    EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
  }
  for (const char* name : {"getLoggedinUsername", "getGroupInfo", "getUserId", "setUID",
                           "getGroups", "getUsername", "getGroupId", "getGroupname"}) {
    const std::string symbol = std::string("Java_com_vekt_security_UnixUserGroupHelper_") + name;
    EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
  }
  // The older open is there only under its C++ name, which no Java method binds to.
  EXPECT_EQ(dlsym(library, "Java_com_vekt_fs_jni_ZazeRavent_OpenClient"), nullptr);
  // A C++ name also encodes the types of the parameters, so changing any of them changes this
  // symbol and breaks programs linked against it.
  EXPECT_NE(dlsym(library,
                  "_Z42Java_com_vekt_fs_jni_ZazeRavent_OpenClientP7JNIEnv_P8_jobjectP8_jstringP13_"
                  "jobjectArrayP10_jintArrayP11_jlongArrayS4_hS2_S2_"),
            nullptr);
  // These names are written out in full, since the last one belongs to a class with a different
  // spelling from the loop above.
  for (const char* symbol : {"Java_com_vekt_fs_jni_ZazeRavent_getNumRAPages",
                             "Java_com_vekt_fs_jni_ZazeRavent_initSpoofedUser",
                             "Java_com_vekt_fs_jni_ZazeRAVNative_validateRolePresence"}) {
    EXPECT_NE(dlsym(library, symbol), nullptr) << symbol;
  }
  // Closing comes last because the symbols found through the handle may be used only while it is
  // open.
  dlclose(library);
}

// The RPC thread that delivers a Java caller's reply must reach the machine, or that caller waits
// for ever.
TEST(JavaNatives, AThreadThatCannotReachTheMachineEndsTheProcess) {
  // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test. No
  // machine has been set in this process, which gives the first error, with code 1.
  EXPECT_EXIT(AttachedEnvOrExit(), testing::ExitedWithCode(1), "Cannot retrieve JVM");
  // Only the one function that is expected to be called is filled in; the others are null.
  // JNI_ENOMEM is -4, the number in the message below.
  static const JNIInvokeInterface_ kRefuses = {
      .AttachCurrentThreadAsDaemon = [](JavaVM*, void**, void*) -> jint { return JNI_ENOMEM; },
  };
  static JavaVM refusing = {&kRefuses};
  // The refusing machine is set inside the child process, so this test program itself stays
  // without one. Code 2 tells a failed attachment from a machine that was never set, which is code
  // 1.
  EXPECT_EXIT(
      {
        SetJavaVm(&refusing);
        AttachedEnvOrExit();
      },
      testing::ExitedWithCode(2), "Cannot attach thread to JVM, error -4");
}

}  // namespace
}  // namespace vekt::fs
