/*
 * Checks how command-line words become an UpdateRequest, how a request is turned back into words
 * for a relaunched tool, and which package names follow from it. Parsing goes from left to right
 * into one request, and words it does not know are collected in ExtraWords. The component bits
 * depend on the selected device profile, so a profile is selected before parsing. The expected
 * type values hold only for that profile.
 */
#include "frame/update_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/device_profile.h"
#include "frame/update_types.h"

namespace frame {
namespace {

// Keeps the result, the request and the unknown words together, so a test can check what was
// filled in even when parsing failed.
struct Parsed {
  int result;
  UpdateRequest request;
  std::string extra;
};

// Puts the program name in front, so the count passed on is one more than the number of words. The
// vector has no closing null pointer, so the parser must stop at the count. The pointers refer to
// words, which lives until this function returns.
Parsed Parse(std::vector<std::string> words) {
  std::vector<const char*> argv;
  argv.push_back("update");
  for (const std::string& word : words) argv.push_back(word.c_str());
  Parsed parsed{};
  ExtraWords extra;
  parsed.result = ParseUpdateRequest(static_cast<int>(argv.size()), argv.data(), &parsed.request, &extra);
  parsed.extra = extra.text;
  return parsed;
}

// The count includes the program name, so count - 1 words are returned. "0" serves as filler
// because the parser accepts it without treating it as an unknown word.
std::vector<std::string> Words(int count, const std::string& first) {
  std::vector<std::string> words{first};
  while (static_cast<int>(words.size()) < count - 1) words.push_back("0");
  return words;
}

class RequestTest : public ::testing::Test {
 protected:
  // Profile 9 supports the bits 0xdf, so activex (0x20) and all the bits from 0x100 up are masked
  // out in these tests unless one selects another profile.
  void SetUp() override { ASSERT_EQ(SelectDeviceProfile(9, 23), 0); }
  void TearDown() override { SelectDeviceProfile(); }
};

TEST_F(RequestTest, DefaultsOfARequest) {
  Parsed p = Parse({"-local", "/mnt/usb"});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.request.UpdateType, kTypeFirstPass);  // no component: first pass only
  EXPECT_EQ(p.request.InfoMode, kInfoUsage);
  EXPECT_EQ(p.request.TransType, kTransLocal);
  EXPECT_EQ(p.request.RebootFlag, 1);
  EXPECT_EQ(p.request.PathFlag, 1);
  EXPECT_STREQ(p.request.UserName, "admin");
  EXPECT_STREQ(p.request.Password, "plumb");
  EXPECT_STREQ(p.request.LocalPath, "/mnt/usb");
}

TEST_F(RequestTest, ComponentWordsAreMaskedByTheProfile) {
  struct Case {
    std::vector<std::string> words;
    // Bit 0x40 is there by default, so "uImage program.img" gives 0x40 | 0x1 | 0x2 = 0x43. A
    // component that the profile lacks leaves just 0x40: slaveuboot is 0x100, which 0xdf does not
    // contain. "-loop" takes the 0x40 away, which leaves 0x83 for "all".
    uint16_t type;
  } cases[] = {
      {{"-local", "d", "all"}, 0xc3},  // activex unsupported: all adds 0x83
      {{"-local", "d", "activex"}, 0x40},    {{"-local", "d", "uImage", "program.img"}, 0x43},
      {{"-local", "d", "u-boot"}, 0x44},     {{"-local", "d", "uboot", "u-boot.bin"}, 0x44},
      {{"-local", "d", "config.img"}, 0x48}, {{"-local", "d", "slaveuboot"}, 0x40},
      {{"-local", "d", "tvconfig"}, 0x40},   {{"-local", "d", "-loop", "all"}, 0x83},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.words);
    EXPECT_EQ(p.result, 0) << ::testing::PrintToString(c.words);
    EXPECT_EQ(p.request.UpdateType, c.type) << ::testing::PrintToString(c.words);
  }
}

TEST_F(RequestTest, AllOnAProfileWithEveryComponent) {
  ASSERT_EQ(SelectDeviceProfile(3, 23), 0);  // mask 0x7ff
  // This profile supports activex too, so "all" adds 0xa3 instead of 0x83.
  EXPECT_EQ(Parse({"-local", "d", "all"}).request.UpdateType, 0xa3 | 0x40);
  EXPECT_EQ(Parse({"-local", "d", "slavekernel"}).request.UpdateType, 0x240);
}

TEST_F(RequestTest, ArgumentCountRules) {
  struct Case {
    std::string first;
    int count;  // argument count, program name included
    // The limits depend on the first word. With "-tftp" 3 arguments are too few and 11 too many,
    // while "-ftp" still accepts 14.
    int result;
  } cases[] = {
      {"-tftp", 3, -1},    {"-tftp", 4, 0},  {"-tftp", 10, 0},    {"-tftp", 11, -1},
      {"-ftp", 14, 0},     {"-ftp", 15, -1}, {"-mycloud", 10, 0}, {"-mycloud", 11, -1},
      {"-mycloud", 3, -1}, {"-local", 3, 0}, {"-local", 2, -1},   {"-fix", 3, -1} /* -fix is an unknown word */,
      {"-fix", 4, -1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = Words(c.count, c.first);
    // The second word is the address or path that belongs to the first. With a count of 2 there is
    // no such word, hence the condition.
    if (c.count >= 3) words[1] = "10.0.0.1";
    Parsed p = Parse(words);
    EXPECT_EQ(p.result, c.result) << c.first << " with " << c.count;
  }
  // A broken count rule leaves the request at its defaults.
  Parsed broken = Parse({"-tftp", "10.0.0.1"});
  EXPECT_EQ(broken.result, -1);
  EXPECT_EQ(broken.request.RemoteAddr[0], '\0');
  // Even the default first-pass bit is missing, since the count is refused before any word is
  // taken.
  EXPECT_EQ(broken.request.UpdateType, 0);
  EXPECT_EQ(broken.extra, "");
}

TEST_F(RequestTest, LaterWordsWin) {
  // "-local" sets the reboot flag again, so a "-wait" placed before it has no effect. Placed after
  // it, as in the next line, it holds.
  EXPECT_EQ(Parse({"-wait", "-local", "d", "all"}).request.RebootFlag, 1);
  EXPECT_EQ(Parse({"-local", "d", "-wait", "all"}).request.RebootFlag, 0);
  EXPECT_EQ(Parse({"-local", "d", "-w", "-r"}).request.RebootFlag, 1);

  // "-v" clears the type, first-pass bit included, and "all" then adds its 0x83. In the other
  // order "-v" clears what "all" had set, and the type ends as 0.
  Parsed version_then_all = Parse({"-v", "all"});
  EXPECT_EQ(version_then_all.request.UpdateType, 0x83);  // an update without the first-pass bit
  EXPECT_EQ(version_then_all.request.InfoMode, kInfoVersion);
  Parsed all_then_version = Parse({"all", "-v"});
  EXPECT_EQ(all_then_version.request.UpdateType, 0);
  EXPECT_EQ(all_then_version.request.InfoMode, kInfoVersion);
  EXPECT_EQ(Parse({"-i"}).request.InfoMode, kInfoInnerVersion);
  EXPECT_EQ(Parse({"-h"}).request.UpdateType, 0);
}

TEST_F(RequestTest, FlagsAndValues) {
  Parsed p = Parse({"-ftp", "192.168.1.10", "-u", "op", "-password", "s3 cret", "-path", "fw", "-f", "-c", "-d",
                    "uImage", "0"});  // 14 arguments: the most that "-ftp" allows
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.request.TransType, kTransFtp);
  EXPECT_STREQ(p.request.RemoteAddr, "192.168.1.10");
  EXPECT_STREQ(p.request.UserName, "op");
  EXPECT_STREQ(p.request.Password, "s3 cret");
  EXPECT_STREQ(p.request.LocalPath, "fw");
  EXPECT_EQ(p.request.PathFlag, 1);
  EXPECT_EQ(p.request.ForceFlag, 1);
  EXPECT_EQ(p.request.CheckFlag, 1);
  EXPECT_EQ(p.request.DebugFlag, 1);
  // 0x1 for uImage and 0x40 for the first pass.
  EXPECT_EQ(p.request.UpdateType, 0x41);

  Parsed cloud = Parse({"-mycloud", "http://h/p.bin", "all"});
  EXPECT_EQ(cloud.request.TransType, kTransCloud);
  EXPECT_STREQ(cloud.request.CloudUrl, "http://h/p.bin");
  // A value is taken whatever it looks like.
  EXPECT_STREQ(Parse({"-local", "-wait", "all"}).request.LocalPath, "-wait");
}

TEST_F(RequestTest, OverlongValuesAreCutToTheField) {
  // Longer than every text field. Each one keeps its first characters and leaves room for the
  // closing null.
  std::string long_value(600, 'x');
  Parsed p = Parse({"-local", long_value, "-u", long_value, "-p", long_value});
  EXPECT_EQ(std::string(p.request.LocalPath).size(), 511u);
  EXPECT_EQ(std::string(p.request.UserName).size(), 31u);
  EXPECT_EQ(std::string(p.request.Password).size(), 31u);
  Parsed cloud = Parse({"-mycloud", long_value, "all"});
  EXPECT_EQ(std::string(cloud.request.CloudUrl).size(), 255u);
}

TEST_F(RequestTest, UnknownWordsGoToExtraWords) {
  // An unknown word does not stop the parsing: "all" after it still counts and gives 0xc3. The
  // result is -1 all the same, and each unknown word is kept with one blank behind it.
  Parsed p = Parse({"-local", "d", "progam", "all", "-x"});
  EXPECT_EQ(p.result, -1);
  EXPECT_EQ(p.extra, "progam -x ");
  EXPECT_EQ(p.request.UpdateType, 0xc3);
  // Case matters for words as for tools.
  EXPECT_EQ(Parse({"-local", "d", "ALL"}).extra, "ALL ");
}

TEST_F(RequestTest, ValueWordWithoutValueIsNotRecognised) {
  for (const char* word : {"-u", "-p", "-path", "-P", "-username", "-password"}) {
    Parsed p = Parse({"-local", "d", word});
    // A value word in last place is handled like an unknown word, as there is no next argument to
    // take.
    EXPECT_EQ(p.result, -1) << word;
  }
  Parsed p = Parse({"-local", "d", "-u"});
  EXPECT_STREQ(p.request.UserName, "admin");  // nothing read past the vector
}

TEST_F(RequestTest, ExtraWordsNeverCutAWord) {
  std::vector<std::string> words{"-local", "d"};
  std::string word(100, 'w');  // 101 bytes with its space
  for (int i = 0; i < 6; ++i) words.push_back(word + std::to_string(i));
  Parsed p = Parse(words);
  EXPECT_EQ(p.result, -1);
  // Five words of 102 bytes fit in 511 characters; the sixth is dropped whole.
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += word + std::to_string(i) + " ";
  EXPECT_EQ(p.extra, expected);
}

TEST(TypeWordTest, TheBoardsFullSetIsEncodedAsAll) {
  ASSERT_EQ(SelectDeviceProfile(9, 23), 0);  // "all" is 0x83 here
  // For the full set the fallback makes no difference. It counts only for types that have no word
  // of their own.
  for (int fallback : {0, 1}) {
    std::string text;
    AppendTypeWord(0x83, fallback, &text);
    EXPECT_EQ(text, "all ");
  }
  ASSERT_EQ(SelectDeviceProfile(3, 23), 0);  // "all" is 0xa3: 0x83 is a combination
  std::string text;
  AppendTypeWord(0x83, 1, &text);
  EXPECT_EQ(text, "");
  ASSERT_EQ(SelectDeviceProfile(), 0);
}

TEST(TypeWordTest, EncodersGiveTheRelaunchWords) {
  struct Case {
    uint32_t type;
    // Decides what a type without a single word becomes: 0 gives "all " and 1 gives nothing. So
    // 0x3, which is two components, is "all " in one row and empty in the other.
    int fallback;
    const char* text;
  } cases[] = {
      {0x1, 1, "uImage "},
      {0x2, 1, "program "},
      {0x4, 1, "uboot "},
      {0x8, 0, "config "},
      {0x20, 1, "activex "},
      {0x100, 1, "slaveuboot "},
      {0x200, 0, "slavekernel "},
      {0x400, 1, "slaveprogram "},
      {0xa3, 1, "all "},
      {0x3, 0, "all "},
      {0x3, 1, ""},
      {0x800, 0, "all "},
      {0x800, 1, ""},
      {0, 0, "all "},
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    AppendTypeWord(c.type, c.fallback, &text);
    EXPECT_EQ(text, c.text) << std::hex << c.type << " fallback " << c.fallback;
  }
  std::string flags;
  // The first number is the force flag and the second the reboot flag: 1 gives "-r" and 0 gives
  // "-w". Each word brings its own leading blank, which explains the two blanks after "all" below.
  AppendForceReboot(1, 0, &flags);
  EXPECT_EQ(flags, " -f -w");
  flags = "all ";
  AppendForceReboot(0, 1, &flags);
  EXPECT_EQ(flags, "all  -r");
}

TEST(TypeWordTest, RelaunchWordsCarryTypeFlagsAndExtraWords) {
  UpdateRequest request;
  request.UpdateType = 0x41;
  request.ForceFlag = 1;
  request.RebootFlag = 0;
  ExtraWords extra;
  std::strcpy(extra.text, "-fix 1 ");
  std::string text;
  // The first-pass bit 0x40 has no word, so 0x41 gives just "uImage". The extra words follow at
  // the end unchanged.
  BuildRelaunchWords(request, extra, &text);
  EXPECT_EQ(text, "uImage -f -w -fix 1 ");

  // Every requested component and the check flag reach the relaunched tool.
  ASSERT_EQ(SelectDeviceProfile(9, 23), 0);  // "all" is 0x83 here
  // The full set is taken out first and the remaining bits follow from low to high: 0x87 is 0x83
  // and 0x4, so "all uboot". The type is not masked here, so 0x70c gives the slave words although
  // profile 9 lacks them. 0x800 has the word tvconfig here, while AppendTypeWord has none for it.
  struct Case {
    uint16_t type;
    uint16_t check;
    const char* text;
  } cases[] = {
      {0x43, 0, "uImage program "},
      {0x43, 1, "uImage program -check "},
      {0xc3, 1, "all -check "},
      {0x87, 0, "all uboot "},
      {0x8b, 0, "all config "},
      {0x60, 0, "activex "},
      {0x70c, 0, "uboot config slaveuboot slavekernel slaveprogram "},
      {0x802, 0, "program tvconfig "},
      {0x40, 1, "-check "},
      {0x40, 0, ""},
  };
  for (const Case& c : cases) {
    request.UpdateType = c.type;
    request.CheckFlag = c.check;
    // No force and a reboot add no words, so the expected texts hold only the components and the
    // check flag.
    request.ForceFlag = 0;
    request.RebootFlag = 1;
    text.clear();
    BuildRelaunchWords(request, ExtraWords{}, &text);
    EXPECT_EQ(text, c.text) << std::hex << c.type;
  }
  ASSERT_EQ(SelectDeviceProfile(), 0);
}

TEST(PackageNamesTest, NamesByTransferKindAndPath) {
  // The remote name is what the transfer asks for, and the local name is where the package is
  // read. The network kinds put the path only in front of the remote name and read from /tmp. The
  // local kind copies nothing, so both names are the same.
  struct Case {
    uint16_t trans;
    uint16_t path_flag;
    const char* local_path;
    const char* remote;
    const char* local;
  } cases[] = {
      {kTransTftp, 0, "", "Program.bin", "/tmp/Program.bin"},
      {kTransFtp, 1, "fw/v2", "fw/v2/Program.bin", "/tmp/Program.bin"},
      {kTransTftpAlt, 1, "fw", "fw/Program.bin", "/tmp/Program.bin"},
      {kTransLocal, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
      {kTransCloud, 0, "", "/tmp/Program.bin", "/tmp/Program.bin"},
      // The cloud kind reads the file it downloaded, whatever "-path" says.
      {kTransCloud, 1, "/var/pkg", "/tmp/Program.bin", "/tmp/Program.bin"},
  };
  for (const Case& c : cases) {
    UpdateRequest request;
    request.TransType = c.trans;
    request.PathFlag = c.path_flag;
    CopyBounded(request.LocalPath, c.local_path);
    PackageNames names = MakePackageNames(request);
    EXPECT_EQ(names.remote, c.remote);
    EXPECT_EQ(names.local, c.local);
  }
  UpdateRequest request;
  request.TransType = kTransLocal;
  request.PathFlag = 1;
  // The longest path the field can hold. With "/Program.bin" the name would have 523 characters,
  // but it is kept to 511.
  CopyBounded(request.LocalPath, std::string(511, 'd').c_str());
  EXPECT_EQ(MakePackageNames(request).remote.size(), 511u);
}

}  // namespace
}  // namespace frame
