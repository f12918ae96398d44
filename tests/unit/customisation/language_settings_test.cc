/*
 * Feeds small capability documents to ApplyLanguageSettings, which reads a language code and a
 * support mask, writes them to a configuration file, loads that file with loadtools and removes
 * it. The code is a bit number in a mask of four 32-bit words, and settings are usable only if
 * that bit is set. Unusable settings stop the run before a file is created; once the file is open,
 * the removal runs even if writing or loading fails. Commands are fakes, so the written file can
 * still be read afterwards.
 */
#include "customisation/language_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/customisation/custom_fixture.h"

namespace customisation {
namespace {

using ::testing::HasSubstr;

// The position in the list is the code, so the 39 names cover codes 0 to 38; 5 is FR, for example.
// Code 39 is a gap before ET and LT. Codes without a name give an empty string, not a null
// pointer, and remain valid as languages.
TEST(LanguageNameTest, TableNamesAndUnnamedCodes) {
  const std::vector<std::string> named = {"ZH",  "EN", "ZH_TW", "JA", "KO",    "FR",    "ES",  "RU",  "DE", "FA",
                                          "PL",  "ID", "TH",    "PT", "AR",    "IW",    "IT",  "EL",  "CS", "TR",
                                          "DA",  "NO", "RO",    "DU", "SK",    "HU",    "BUL", "CRO", "LV", "UK",
                                          "SER", "VN", "UZ",    "KK", "ES_MX", "PT_BR", "FI",  "SV",  "SW"};
  for (unsigned code = 0; code < named.size(); ++code) EXPECT_EQ(LanguageName(code), named[code]) << code;
  EXPECT_STREQ(LanguageName(40), "ET");
  EXPECT_STREQ(LanguageName(41), "LT");
  // Not named by the table: the empty name.
  for (unsigned code : {39U, 42U, 100U, 127U, 128U, 255U, 1000U}) EXPECT_STREQ(LanguageName(code), "") << code;
}

// Code / 32 picks the word and code % 32 the bit: 40 is bit 8 of word 1, which is 0x100, and 127
// is the top bit of word 3. Code 8 is the same bit in word 0, where it is clear, so a mix-up of
// words would show.
TEST(LanguageSupportedTest, BitOfTheCodeInItsWord) {
  std::array<uint32_t, kMaskWords> mask = {0x3, 0x100, 0, 0x80000000U};
  EXPECT_TRUE(LanguageSupported(mask, 0));
  EXPECT_TRUE(LanguageSupported(mask, 1));
  EXPECT_FALSE(LanguageSupported(mask, 2));
  EXPECT_TRUE(LanguageSupported(mask, 40));
  EXPECT_FALSE(LanguageSupported(mask, 8));
  EXPECT_TRUE(LanguageSupported(mask, 127));
  // With all 128 bits set, only the range check can reject a code: 128 would need a fifth word.
  std::array<uint32_t, kMaskWords> full = {~0U, ~0U, ~0U, ~0U};
  EXPECT_FALSE(LanguageSupported(full, 128));
  EXPECT_FALSE(LanguageSupported(full, 255));
}

// This file lies directly in /tmp, while the custom loader's default cfginfo.txt lies in /tmp/oem,
// so the two do not overwrite each other.
TEST(LanguagePathsTest, ProductPathsAreTheDefaults) {
  LanguagePaths paths;
  EXPECT_EQ(paths.devcap_file, "/var/devcap/devcap.xml");
  EXPECT_EQ(paths.cfginfo_file, "/tmp/cfginfo.txt");
}

// The fragments are inserted as they are, so a test can pass an empty string to leave an element
// out or join two to repeat it.
std::string Devcap(const std::string& custom, const std::string& current) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <System>\n" + custom + current +
         "  </System>\n</DevCap>\n";
}
// The attribute holds the mask words in decimal, lowest word first, separated by commas. The extra
// Oem level means the element has to be found below the direct children of System.
std::string Custom(const std::string& support) {
  return "    <Oem><ACustomCfg Name=\"x\" SupportLanguage=\"" + support + "\"/></Oem>\n";
}
std::string Current(const std::string& text) {
  return "    <CurLanguage>" + text + "</CurLanguage>\n";
}

class LanguageTest : public customisation_test::CustomFixture {
 protected:
  // Only these two paths are redirected. The devcap file is not created here, so a test that
  // writes none sees a missing file.
  void SetUp() override {
    CustomFixture::SetUp();
    paths_.devcap_file = dir_ + "/devcap/devcap.xml";
    paths_.cfginfo_file = dir_ + "/cfginfo.txt";
  }
  std::string Load() const { return "loadtools " + Quoted(paths_.cfginfo_file) + " CfgInfo"; }
  std::string Removal() const { return "rm -f " + Quoted(paths_.cfginfo_file); }

  LanguagePaths paths_;
};

// The input words are decimal and the report repeats them so, but the file has them in
// hexadecimal: 256 is written as 100. Missing words are zero and words after the fourth are
// ignored. The fixed lines around the two settings and the CRLF line ends are compared too.
TEST_F(LanguageTest, SettingsAreWrittenLoadedAndRemoved) {
  struct Case {
    const char* what;
    std::string devcap;
    const char* lines;  // lines 3 and 4 of the file
    const char* report;
  };
  // Code 40 needs bit 8 of word 1, hence "0,256"; code 39 needs bit 7 there, hence 128. Of 257
  // only the low 8 bits count, which leaves 1, EN. Codes 39 and 127 have no name, so their line is
  // written with an empty value. In the last case the second pair would be valid as well, with
  // mask 1 and code 0, and would give ZH, so the result shows which pair was used.
  const std::vector<Case> cases = {
      {"english", Devcap(Custom("3"), Current("1")), "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n",
       "Get xml language default:1, support:3,0,0,0.\n"},
      {"estonian in word 1", Devcap(Custom("0,256"), Current("40")),
       "DEFAULT_LANGUAGE:ET\r\nSUPPORT_LANGUAGE:0,100,0,0\r\n", "Get xml language default:40, support:0,256,0,0.\n"},
      {"six parts", Devcap(Custom("1,2,3,4,5,6"), Current("0")), "DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:1,2,3,4\r\n",
       "Get xml language default:0, support:1,2,3,4.\n"},
      {"low 8 bits of the code", Devcap(Custom("2"), Current("257")),
       "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:2,0,0,0\r\n", "Get xml language default:1, support:2,0,0,0.\n"},
      {"highest code", Devcap(Custom("0,0,0,2147483648"), Current("127")),
       "DEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:0,0,0,80000000\r\n",
       "Get xml language default:127, support:0,0,0,2147483648.\n"},
      {"code without a name", Devcap(Custom("4294967295,128"), Current(" 39 ")),
       "DEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:ffffffff,80,0,0\r\n",
       "Get xml language default:39, support:4294967295,128,0,0.\n"},
      {"elements in another order and depth",
       "<a><b><c><CurLanguage>\n  5\n</CurLanguage></c></b><ACustomCfg SupportLanguage=\"32\"/></a>",
       "DEFAULT_LANGUAGE:FR\r\nSUPPORT_LANGUAGE:20,0,0,0\r\n", "Get xml language default:5, support:32,0,0,0.\n"},
      {"first element of the name", Devcap(Custom("2") + Custom("1"), Current("1") + Current("0")),
       "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:2,0,0,0\r\n", "Get xml language default:1, support:2,0,0,0.\n"},
  };
  for (const Case& c : cases) {
    processes_.shell_commands.clear();
    // Without this, the file left by the previous case could hide that the current one wrote
    // nothing.
    std::filesystem::remove(paths_.cfginfo_file);
    WriteFile(paths_.devcap_file, c.devcap);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();

    EXPECT_EQ(ApplyLanguageSettings(paths_), 0) << c.what;
    // The removal is a fake, so the file is still there to be read.
    EXPECT_EQ(ReadText(paths_.cfginfo_file), std::string("@@\r\nE_CONFIG_VER:1.00\r\n") + c.lines + "$$\r\n") << c.what;
    EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{Load(), Removal()})) << c.what;
    // Reading the captured text also ends the capture, and GoogleTest allows one at a time. The
    // loop therefore ends the running capture before each case and starts another after it, so
    // that one is open for the next case and for the fixture.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.report) << c.what;
    ::testing::internal::CaptureStdout();
  }
}

// The code 255 stands for "no current language" and is also what a missing or empty element gives.
// Only when the code is 255 and the mask is zero as well are both settings reported as absent; if
// one of them is present, the code is reported as not supported.
TEST_F(LanguageTest, SettingsThatAreNotUsableWriteNothing) {
  struct Case {
    const char* what;
    std::string devcap;
    std::string report;
  };
  // Messages add up: a missing element is reported first and the verdict on the values follows.
  // Mask 3 has bits 0 and 1, so code 5 is refused. Code 200 fails even with a full mask, since it
  // lies past the 128 bits.
  const std::vector<Case> cases = {
      {"no current language", Devcap(Custom("3"), Current("255")),
       "Default language(255) is not in support language(3/0/0/0).\n"},
      {"both elements missing", Devcap("", ""),
       "A custom node is NULL.\nCurrent language node is NULL.\nDefault and support language are inexistence.\n"},
      {"no current language, no mask", Devcap(Custom("0,0"), Current("255")),
       "Default and support language are inexistence.\n"},
      {"custom element without the attribute", Devcap("    <ACustomCfg/>\n", Current("1")),
       "Default language(1) is not in support language(0/0/0/0).\n"},
      {"current language missing", Devcap(Custom("3"), ""),
       "Current language node is NULL.\nDefault language(255) is not in support language(3/0/0/0).\n"},
      {"current language without text", Devcap(Custom("3"), "    <CurLanguage></CurLanguage>\n"),
       "Current language node is NULL.\nDefault language(255) is not in support language(3/0/0/0).\n"},
      {"code not supported", Devcap(Custom("3"), Current("5")),
       "Default language(5) is not in support language(3/0/0/0).\n"},
      {"code of 128 or more", Devcap(Custom("4294967295,4294967295,4294967295,4294967295"), Current("200")),
       "Default language(200) is not in support language(4294967295/4294967295/4294967295/4294967295).\n"},
      {"custom element missing", Devcap("", Current("1")),
       "A custom node is NULL.\nDefault language(1) is not in support language(0/0/0/0).\n"},
      {"malformed file", "<DevCap><ACustomCfg SupportLanguage=\"3\"><CurLanguage>1</Cur", "XmlNode is NULL.\n"},
      {"empty file", "", "XmlNode is NULL.\n"},
  };
  for (const Case& c : cases) {
    processes_.shell_commands.clear();
    WriteFile(paths_.devcap_file, c.devcap);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ApplyLanguageSettings(paths_), -1) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.report) << c.what;
    ::testing::internal::CaptureStdout();
    // No case here gets as far as creating the file, so the loop does not have to remove one
    // between cases.
    EXPECT_FALSE(std::filesystem::exists(paths_.cfginfo_file)) << c.what;
    EXPECT_TRUE(processes_.shell_commands.empty()) << c.what;
  }
}

TEST_F(LanguageTest, MissingCapabilityFile) {
  EXPECT_EQ(ApplyLanguageSettings(paths_), -1);
  EXPECT_EQ(Console(), paths_.devcap_file + " inexistence\n");
  EXPECT_TRUE(processes_.shell_commands.empty());
}

TEST_F(LanguageTest, ReadFillsTheRecordOnlyOnSuccess) {
  WriteFile(paths_.devcap_file, Devcap(Custom("0,256,7"), Current("40")));
  LanguageSettings settings;
  ASSERT_EQ(ReadLanguageSettings(&settings, paths_), 0);
  EXPECT_EQ(settings.support_mask, (std::array<uint32_t, kMaskWords>{0, 256, 7, 0}));
  EXPECT_EQ(settings.default_code, 40);

  // Mask 1 supports only code 0, so code 3 makes this read fail. The record must still hold the
  // values of the first read: a caller never gets a mix of old and new settings.
  WriteFile(paths_.devcap_file, Devcap(Custom("1"), Current("3")));
  EXPECT_EQ(ReadLanguageSettings(&settings, paths_), -1);
  EXPECT_EQ(settings.support_mask, (std::array<uint32_t, kMaskWords>{0, 256, 7, 0}));
  EXPECT_EQ(settings.default_code, 40);
}

// Messages about reading the capability file carry update_comm.c, while the summary and the load
// carry update.c.
TEST_F(LanguageTest, LogLinesCarryTheirModules) {
  WriteFile(paths_.devcap_file, Devcap("", Current("1")));
  ApplyLanguageSettings(paths_);
  EXPECT_THAT(ReadText(LogPath()), HasSubstr("[update_comm.c "));
  EXPECT_THAT(ReadText(LogPath()), HasSubstr("]A custom node is NULL.\n"));

  WriteFile(paths_.devcap_file, Devcap(Custom("3"), Current("1")));
  // A fresh log, so that the absence of update_comm.c below speaks for the second run alone.
  std::filesystem::remove(LogPath());
  frame::OpenUpdateLogAt(LogPath().c_str());
  ApplyLanguageSettings(paths_);
  std::string log = ReadText(LogPath());
  EXPECT_THAT(log, HasSubstr("[update.c "));
  EXPECT_EQ(log.find("update_comm.c"), std::string::npos);
  // The load command goes to the log but not to the console, and the removal is not logged.
  EXPECT_EQ(LogMessages(), "Get xml language default:1, support:3,0,0,0.\n" + Load() + "\n");
}

// The summary is printed before the file is opened, so it appears although nothing is written.
// With no file created, not even the removal runs.
TEST_F(LanguageTest, FileThatCannotBeCreated) {
  paths_.cfginfo_file = dir_ + "/missing-dir/cfginfo.txt";
  WriteFile(paths_.devcap_file, Devcap(Custom("3"), Current("1")));
  EXPECT_EQ(ApplyLanguageSettings(paths_), -1);
  EXPECT_EQ(Console(), "Get xml language default:1, support:3,0,0,0.\nFailed to open " + paths_.cfginfo_file + ".\n");
  EXPECT_TRUE(processes_.shell_commands.empty());
}

// The exit code of loadtools appears only in the message; the caller gets -1.
TEST_F(LanguageTest, FailedLoadIsReportedAndTheFileStillRemoved) {
  WriteFile(paths_.devcap_file, Devcap(Custom("3"), Current("1")));
  processes_.shell_exit[Load()] = {4};
  EXPECT_EQ(ApplyLanguageSettings(paths_), -1);
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{Load(), Removal()}));
  EXPECT_EQ(Console(),
            "Get xml language default:1, support:3,0,0,0.\nFailed to load " + paths_.cfginfo_file + ", 4.\n");
}

// The device opens normally, so unlike a file that cannot be created this one is removed, but a
// partial file is never loaded. Keep the commands faked in this test: a real removal would try to
// delete the device node.
TEST_F(LanguageTest, FileThatCannotBeWrittenWholeIsNotLoaded) {
  // Every write to /dev/full fails with "no space left".
  paths_.cfginfo_file = "/dev/full";
  WriteFile(paths_.devcap_file, Devcap(Custom("3"), Current("1")));
  EXPECT_EQ(ApplyLanguageSettings(paths_), -1);
  EXPECT_EQ(Console(), "Get xml language default:1, support:3,0,0,0.\nFailed to write /dev/full.\n");
  // Only the removal, which is a fake here.
  EXPECT_EQ(processes_.shell_commands, (std::vector<std::string>{"rm -f '/dev/full'"}));
}

}  // namespace
}  // namespace customisation
