/*
 * Exercises the loading of tickets and keys from text files: which file is taken, how its lines
 * are parsed, when it is read again and when it is refused. Tests put contents in place with
 * Install and ask for a cluster's ticket through Expiry, whose result doubles as a mark of the
 * line or file version that was used. Some tests make a fresh TicketAndKeyStore, so that no
 * earlier ticket can answer; others go through the fixture's security_.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "base/unique_fd.h"
#include "security/ticket/ticket_file.h"
#include "tests/security/ticket_fixture.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

class KeyFiles : public TicketFixture {
 protected:
  static std::string Word(const std::string& data) {
    std::string word;
    EXPECT_EQ(Security::EncodeDataForWritingToKeyFile(data, &word), 0);
    return word;
  }

  // The line comes back complete: cluster, one space, encoded ticket and a newline, so lines can
  // be joined into a file.
  std::string Line(const char* cluster, uint64_t expiry, ServerKeyType type = ServerKey) {
    std::string line;
    EXPECT_EQ(FormatTicketFileLine(cluster, Issue({expiry}, {}, type), &line), 0);
    return line;
  }

  // Writes beside the target and renames, which is atomic within one directory: a concurrent
  // reader sees the old file or the new one, never half of it. The time is set before the rename,
  // so that contents and modification time appear together; reloading goes by that time.
  void Install(const std::string& contents, time_t modified = 1000) {
    const std::string staged = path_ + ".new";
    const utimbuf times = {modified, modified};
    test::PutFile(staged, contents);
    ASSERT_EQ(utime(staged.c_str(), &times), 0);
    std::filesystem::rename(staged, path_);
  }

  // 0 without a ticket.
  static uint64_t Expiry(TicketAndKeyStore& store, const char* cluster) {
    TicketAndKey held;
    // A failed look-up and an expiry of zero look alike, so the tests use expiries from 1 up.
    return store.GetTicketAndKeyForCluster(ServerKey, cluster, &held) == 0 ? held.expirytime() : 0;
  }

  const std::string path_ = test::MakeTempDir() + "/file";
};

TEST_F(KeyFiles, AnotherProcessLoadsAndOpensATicket) {
  Install(Line("east", now_ + 3600));
  test::PutFile(path_ + ".key", Word(key_.SerializeAsString()) + "\n");
  // The child gets the ticket file through the environment and the server's key through a file. It
  // needs both to print ada, the name that Issue puts in.
  test::Subprocess holder({test::BuildDir() + "/bin/ticket_holder", "east", path_ + ".key"},
                          {"VEKT_TICKETFILE_LOCATION=" + path_});
  EXPECT_EQ(holder.ReadLine(), "ada");
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(KeyFiles, TicketFileLinesPassOrStopTheLoad) {
  const std::string word = Word(Issue({2}).SerializeAsString());
  // Each text is loaded between a line for "a" that expires at 1 and a line for "last" that
  // expires at 9. Finding "last" proves that the load went on past the text, and "a" shows which
  // line won: a later one replaces an earlier one, while a name in another case or a ZivuKey
  // ticket leaves it at 1. Lines read before a bad one stay in use, so "a" is still found after an
  // error.
  const struct {
    std::string text;
    int err;
    uint64_t expiry = 1;
  } kCases[] = {
      {"# a comment\n \t#another\n", 0},
      {" \ta\t " + word + " ignored\n", 0, 2},
      {Line("a", 3, FsrvUtilKey), 0, 3},
      {Line("A", 4) + Line("a", 4, ZivuKey), 0},
      {"\n", EINVAL},
      {word + "\n", EINVAL},
      {"a " + word.substr(0, 32) + "\n", EBADF},
      {"a " + word.substr(4) + "\n", EBADF},
      {"a " + Word("\xff\xff") + "\n", EBADF},
      {"a " + Word("\x0a\x01\x09") + "\n", EBADF},
      {Line("a", 5, ServerKeyTypeMax), EBADF},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    TicketAndKeyStore store(kUid);
    Install(Line("a", 1) + c.text + Line("last", 9));
    EXPECT_EQ(store.SetTicketAndKeyFile(path_.c_str()), c.err);
    EXPECT_EQ(Expiry(store, "a"), c.expiry);
    EXPECT_EQ(Expiry(store, "last"), c.err == 0 ? 9u : 0u);
  }
  // Not even the start of a ticket word is shown: it may be all that is left of the line.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::Not(testing::HasSubstr(word.substr(0, 8))));
  EXPECT_EQ(security_.SetTicketAndKeyWithEncodedString("a", std::string(90000, 'A').c_str()),
            E2BIG);
}

TEST_F(KeyFiles, LaterTicketFileIsReloadedUnderConcurrentLookUps) {
  setenv("VEKT_TICKETFILE_LOCATION", "/outranked", 1);
  SetUserTicketPath(path_);
  std::jthread([] {  // A new instance's object must leave that path alone.
    SetMyCpuQid(CpuQ_FS, 3);
    EXPECT_FALSE(Security::GetSecurityInstance()->HasKey(ServerKey));
  })
      .join();
  EXPECT_EQ(Expiry(security_, "a"), 0u);

  constexpr uint64_t kVersions = 20;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    // A reader may see a version twice but never an older one, so a reload must not bring the
    // previous ticket back.
    readers.emplace_back([&](std::stop_token stop) {
      for (uint64_t seen = 0; !stop.stop_requested();) {
        const uint64_t version = Expiry(security_, "a");
        EXPECT_GE(version, seen);
        seen = version;
      }
    });
  }
  // The version is also the modification time, so each file differs from the one before. The
  // look-up right after the rename must already give the new ticket.
  for (uint64_t version = 1; version <= kVersions; ++version) {
    Install(Line("a", version), version);
    EXPECT_EQ(Expiry(security_, "a"), version);
  }
  // Destroying a jthread requests its stop and joins it. The readers have to be gone first, as the
  // expiry falls to 0 below and would break their rising order.
  readers.clear();

  // Same modification time, other contents: the file counts as unchanged and 77 is not seen.
  Install(Line("a", 77), kVersions);
  EXPECT_EQ(Expiry(security_, "a"), kVersions);
  // A newer file that cannot be parsed gives no ticket, but the version loaded last is kept and
  // serves again once the file is gone.
  Install("damaged\n", kVersions + 1);
  EXPECT_EQ(Expiry(security_, "a"), 0u);
  std::filesystem::remove(path_);
  EXPECT_EQ(Expiry(security_, "a"), kVersions);
}

// A ticket decides who the process is to the cluster. One at the default place in /tmp, where
// anyone may create files, is used only when it is the user's own or root's; a named one only when
// no one else may write it.
TEST_F(KeyFiles, ATicketFileThatAnotherUserCouldHaveWrittenIsRefused) {
  SKIP_UNLESS_ISOLATED();  // The default file lies in /tmp, which only the sandbox makes private.
  SKIP_UNLESS_FILES_CAN_BE_GIVEN_AWAY();
  constexpr uid_t kOther = 1001;
  const std::string defaultFile = "/tmp/vektticket_" + std::to_string(kUid);
  const std::string target = path_ + ".target";
  // The owner counts only at the default place: there a file of uid 1001 is refused, while a named
  // one with mode 0644 is used. Write permission for group or others is refused at both. Behind a
  // link it is the target that is judged: the link itself belongs to uid 1001 even in the case
  // that passes.
  const struct {
    bool named;  // By VEKT_TICKETFILE_LOCATION, else the default place.
    bool link;   // The place is a link of kOther's to the file.
    uid_t owner;
    mode_t mode;
    const char* refusal;  // Null: the file is used.
  } kCases[] = {
      {false, false, kUid, 0600, nullptr},
      {false, false, 0, 0644, nullptr},
      {false, false, kOther, 0600, "belongs to uid 1001, not to uid 54321 or root"},
      {false, false, kUid, 0620, "other than its owner may write it (mode 0620)"},
      {false, true, kUid, 0600, nullptr},
      {false, true, kOther, 0600, "belongs to uid 1001"},
      {true, false, kOther, 0644, nullptr},
      {true, false, kOther, 0646, "(mode 0646)"},
      {true, true, kUid, 0660, "(mode 0660)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    const std::string place = c.named ? path_ : defaultFile;
    if (c.named) setenv("VEKT_TICKETFILE_LOCATION", place.c_str(), 1);
    if (!c.named) unsetenv("VEKT_TICKETFILE_LOCATION");
    // Both places are cleared, because create_symlink fails on an existing name.
    std::filesystem::remove(path_);
    std::filesystem::remove(defaultFile);
    const std::string file = c.link ? target : place;
    test::PutFile(file, Line("a", 5));
    ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.link) {
      std::filesystem::create_symlink(target, place);
      ASSERT_EQ(lchown(place.c_str(), kOther, kOther), 0);
    }
    // A new store holds no ticket from an earlier case that could answer instead.
    TicketAndKeyStore store(kUid);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Expiry(store, "a"), c.refusal == nullptr ? 5u : 0u);
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.refusal != nullptr) {
      EXPECT_THAT(said, testing::HasSubstr("Ticket file " + place + " is not used"));
      EXPECT_THAT(said, testing::HasSubstr(c.refusal));
    }
  }
}

// A FIFO that no one writes, put at a place of the ticket file, would hold every connect: whatever
// is not a regular file is refused at once, at each place and at a re-read, with a line naming it.
TEST_F(KeyFiles, ATicketFileThatIsNotARegularFileIsRefusedWithoutWaiting) {
  SKIP_UNLESS_ISOLATED();  // The default file lies in /tmp, which only the sandbox makes private.
  const std::string defaultFile = "/tmp/vektticket_" + std::to_string(kUid);
  const std::string target = path_ + ".target";
  // kGiven passes the path to SetTicketAndKeyFile, kNamed sets it in the environment, kDefault
  // relies on the place in /tmp, and kReread swaps the file after a good one was loaded from it.
  enum class Place { kGiven, kNamed, kDefault, kReread };
  enum class Kind { kFifo, kLinkToFifo, kDevice, kSocket };
  for (const Place place : {Place::kGiven, Place::kNamed, Place::kDefault, Place::kReread}) {
    for (const Kind kind : {Kind::kFifo, Kind::kLinkToFifo, Kind::kDevice, Kind::kSocket}) {
      SCOPED_TRACE(testing::Message()
                   << "place " << static_cast<int>(place) << ", kind " << static_cast<int>(kind));
      for (const std::string& file : {path_, defaultFile, target}) std::filesystem::remove(file);
      const std::string at = place == Place::kDefault ? defaultFile : path_;
      if (place == Place::kDefault) {
        unsetenv("VEKT_TICKETFILE_LOCATION");
      } else {
        setenv("VEKT_TICKETFILE_LOCATION", path_.c_str(), 1);
      }
      TicketAndKeyStore store(kUid);
      // The store now holds a ticket, yet the look-up below must find none: a file of the wrong
      // kind is not treated like a missing one, after which a loaded ticket serves on.
      if (place == Place::kReread) {
        Install(Line("a", 5));
        ASSERT_EQ(Expiry(store, "a"), 5u);
        std::filesystem::remove(path_);
      }
      UniqueFd listener;
      switch (kind) {
        case Kind::kFifo:
          ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
          break;
        case Kind::kLinkToFifo:
          ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
          std::filesystem::create_symlink(target, at);
          break;
        case Kind::kDevice:
          std::filesystem::create_symlink("/dev/null", at);
          break;
        case Kind::kSocket: {
          listener = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
          sockaddr_un address{.sun_family = AF_UNIX};
          ASSERT_LT(at.size(), sizeof(address.sun_path));
          at.copy(address.sun_path, sizeof(address.sun_path) - 1);
          ASSERT_EQ(
              bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
          break;
        }
      }
      testing::internal::CaptureStderr();
      // Runs on another thread, so that an open that blocks on the FIFO shows up as a timeout.
      auto lookup = std::async(std::launch::async, [&] {
        return place == Place::kGiven ? store.SetTicketAndKeyFile(at.c_str())
                                      : (Expiry(store, "a") == 0 ? ENOENT : 0);
      });
      if (lookup.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        ADD_FAILURE() << "waits for a writer";
        // Opening the writing end releases a reader blocked in open; without it the get below
        // would never return.
        const UniqueFd writer(open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
      const int err = lookup.get();
      const std::string said = testing::internal::GetCapturedStderr();
      if (place != Place::kGiven) {
        EXPECT_EQ(err, ENOENT);
      } else {
        EXPECT_EQ(err, kind == Kind::kSocket ? ENXIO : EINVAL);  // A socket cannot be opened.
      }
      EXPECT_THAT(said, testing::HasSubstr(at + " is not used: it is not a regular file"));
    }
  }
  // Once read as an empty file.
  EXPECT_EQ(TicketAndKeyStore(kUid).SetTicketAndKeyFile("/dev/null"), EINVAL);
  EXPECT_EQ(TicketAndKeyStore(kUid).SetTicketAndKeyFile("/"), EISDIR);
}

TEST_F(KeyFiles, EntriesAreListedNewestFirstAndClusterTicketsCanServe) {
  Install(Line("old", 1, ClusterKey) + Line("new", 2, ClusterKey) + Line("old", 3));
  // Repeated slashes lead to the same file, so only the length of the path can make this look-up
  // fail.
  SetUserTicketPath(std::string(256, '/') + path_);
  EXPECT_EQ(Expiry(security_, "old"), 0u);
  SetUserTicketPath(path_);
  TicketAndKey held;
  char name[4];
  // The name needs four bytes with its terminator. Only the two ClusterKey entries are counted, so
  // index 2 is past the end.
  EXPECT_EQ(security_.GetTicketAndKeyEntry(ClusterKey, 0, name, 3, &held), E2BIG);
  ASSERT_EQ(security_.GetTicketAndKeyEntry(ClusterKey, 0, name, 4, &held), 0);
  EXPECT_STREQ(name, "new");
  EXPECT_EQ(security_.GetTicketAndKeyEntry(ClusterKey, 2, name, 4, &held), ENOENT);
  EXPECT_EQ(security_.SetTicketAndKey(ServerKeyTypeMax, "a", held), EINVAL);
  security_.UseClusterTicketAsServerTicket();
  // The ServerKey ticket for "old" expires at 3; getting 1 shows that the cluster ticket answers
  // instead.
  EXPECT_EQ(Expiry(security_, "old"), 1u);
  EXPECT_EQ(Expiry(security_, "new"), 2u);
}

TEST_F(KeyFiles, KeyFileGivesItsFirstEntryOrLeavesTheOldKey) {
  const std::string word = Word("\x0a\x03new");
  // Reading stops at the first entry, so the damaged line after it does no harm. Unlike in a
  // ticket file, blank lines are skipped, and a file of comments alone is no error.
  const struct {
    std::string text;
    int err;
    std::string key = "old";
  } kCases[] = {
      {"# comment\n\n \t\n  #more\n " + word + " ignored\ndamaged\n", 0, "new"},
      {"# nothing else\n", 0},
      {word.substr(4), EBADF},
      {Word("\xff"), EBADF},
  };
  Key key;
  for (const auto& c : kCases) {
    // Put back for each case, so that a key loaded by an earlier one cannot pass for the old key.
    key.set_key("old");
    ASSERT_EQ(security_.SetKey(ZivuKey, key), 0);
    Install(c.text);
    EXPECT_EQ(security_.SetKeyFile(ZivuKey, path_.c_str()), c.err) << c.text;
    EXPECT_EQ(security_.GetKey(ZivuKey, &key), 0);
    EXPECT_EQ(key.key(), c.key);
  }
  EXPECT_EQ(security_.SetKeyFile(ZivuKey, "/absent"), ENOENT);
  EXPECT_EQ(security_.SetKeyFile(ZivuKey, "/"), EISDIR);
  EXPECT_EQ(security_.SetKeyFile(ServerKeyTypeMax, path_.c_str()), EINVAL);
}

TEST_F(KeyFiles, EnabledHardwareSourceReplacesTheFile) {
  struct Source : HardwareKeySource {
    // The key is filled in whatever the result, so it is the result that decides: kDisabled falls
    // back to the file, kFailed is an error without a fallback, and kFromKmip succeeds though the
    // file is absent.
    Result GetZivuKey(std::string* key) override {
      *key = "hardware";
      return result;
    }
    Result result = Result::kDisabled;
  } source;
  HardwareKeySource::Install(&source);
  EXPECT_EQ(security_.SetKeyFile(ClusterKey, "/absent"), ENOENT);
  source.result = Source::Result::kFailed;
  EXPECT_EQ(security_.SetKeyFile(ClusterKey, "/absent"), EINVAL);
  EXPECT_FALSE(security_.HasKey(ClusterKey));
  source.result = Source::Result::kFromKmip;
  EXPECT_EQ(security_.SetKeyFile(ClusterKey, "/absent"), 0);
  EXPECT_TRUE(security_.HasKey(ClusterKey));
}

// Damages the text as a careless copy or a hostile writer would: a changed character (often one
// that base64 allows, so that decoding goes deeper), one more, one fewer, or a cut.
std::string Damage(std::string text, std::mt19937& random) {
  static constexpr std::string_view kLikely = "AZaz09+/= \t\n#";
  // Makes one to three changes. An emptied text ends the loop, as a remainder by a size of zero is
  // undefined. The result may equal the input, for instance when a character is replaced by
  // itself, so callers have to compare.
  for (unsigned n = 1 + random() % 3; n > 0 && !text.empty(); --n) {
    const size_t at = random() % text.size();
    const char ch = random() % 2 == 0 ? kLikely[random() % kLikely.size()] : char(random());
    switch (random() % 4) {
      case 0:
        text[at] = ch;
        break;
      case 1:
        text.insert(text.begin() + at, ch);
        break;
      case 2:
        text.erase(at, 1);
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

TEST_F(KeyFiles, DamagedTicketsAndKeyFilesGiveAnErrorCode) {
  const TicketAndKey held = Issue({now_ + 60});
  std::string line;
  ASSERT_EQ(FormatTicketFileLine("a", held, &line), 0);
  // Drops the cluster and the space in front, two characters, and the newline at the end, three in
  // all.
  const std::string word = line.substr(2, line.size() - 3);
  // Another key than the server's, so that no damaged ticket can open under it.
  Key fileKey;
  Security::GenerateRandomKey(&fileKey);
  const std::string keyWord = Word(fileKey.SerializeAsString());
  std::mt19937 random(3);
  Ticket ticket;
  TicketFileEntry entry;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3000; ++i) {
    const std::string sealed = Damage(held.encryptedticket(), random);
    const Bytes exact(sealed.begin(), sealed.end());
    const int opened = security_.DecryptTicket(exact.data(), exact.size(), &ticket, nullptr);
    if (sealed != held.encryptedticket()) {
      EXPECT_THAT(opened, testing::AnyOf(EINVAL, ENOENT, EIO, ETIME)) << ToHex(exact);
    }

    // A text that decodes all the same (base64 ignores the spare bits of its last group) passes.
    const std::string damaged = Damage(word, random);
    const int decoded = DecodeTicketFileEntry("a", damaged, &entry);
    EXPECT_THAT(decoded, testing::AnyOf(0, EBADF, E2BIG)) << damaged;
    if (decoded == 0) {
      EXPECT_EQ(entry.ticketAndKey.SerializeAsString(), held.SerializeAsString()) << damaged;
    }

    if (i % 10 == 0) {
      // A file left without an entry keeps the old key, as does a failed load.
      Key stored;
      stored.set_key("old");
      ASSERT_EQ(security_.SetKey(ZivuKey, stored), 0);
      Install(Damage(keyWord + "\n", random));
      const int loaded = security_.SetKeyFileInternal(ZivuKey, path_.c_str());
      EXPECT_THAT(loaded, testing::AnyOf(0, EBADF));
      ASSERT_EQ(security_.GetKey(ZivuKey, &stored), 0);
      // A changed key must be the whole right one; a partly decoded key may not be stored.
      if (stored.key() != "old") {
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(stored.key(), fileKey.key());
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace vekt::fs
