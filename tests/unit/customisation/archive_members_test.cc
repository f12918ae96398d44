/*
 * Builds zip archives in memory, writes them to a scratch directory and expects the checker to
 * accept them or to refuse them with a fitting reason. The name rules are tested alone first, then
 * inside whole archives. Several tests start from one list of good members and spoil a single
 * thing in it, so that the refusal can be put down to that change. Reasons are mostly matched by a
 * fragment of their text, so rewording a message can break a test here.
 */
#include "customisation/archive_members.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "frame/result_code.h"
#include "support/scratch_dir.h"
#include "unit/customisation/zip_builder.h"

namespace customisation {
namespace {

using customisation_test::BuildZip;
using customisation_test::Commented;
using customisation_test::Directory;
using customisation_test::File;
using customisation_test::Special;
using customisation_test::Zip64Count;
using customisation_test::ZipMember;

TEST(MemberNameSafeTest, OnlyNamesInsideTheOemFolderPass) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Names are judged by whole path components and exact case: "oem/..x" and "oem/..." pass because
  // neither component is exactly "..", while "oemx/y" and "OEM/x" fail. The last name needs its
  // explicit length of 7, or it would end at the zero byte and become the acceptable "oem/a".
  const std::vector<Case> cases = {
      {"oem", true},
      {"oem/", true},
      {"oem/manuinfo.txt", true},
      {"oem/a/b/c.bin", true},
      {"oem//x", true},
      {"oem/./x", true},
      {"oem/..x", true},
      {"oem/x..", true},
      {"oem/...", true},
      {"", false},
      {"/etc/x", false},
      {"/oem/x", false},
      {"../x", false},
      {"..", false},
      {"oem/..", false},
      {"oem/../x", false},
      {"oem/../../etc/passwd", false},
      {"oem/a/../../x", false},
      {"x", false},
      {"res.zip", false},
      {"oemx/y", false},
      {"OEM/x", false},
      {"./oem/x", false},
      {"\\etc\\x", false},
      {"oem\\..\\x", false},
      {"oem\\..", false},
      {std::string("oem/a\0b", 7), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemberNameSafe(c.name), c.safe) << "name: " << c.name;
  }
}

class ArchiveCheckTest : public ::testing::Test {
 protected:
  ArchiveCheck Check(const std::string& bytes) {
    std::string path = dir_ + "/custom.zip";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the checker opens the file. Truncating lets one test call Check repeatedly on the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return CheckArchiveMembers(path);
  }

  // Other tests pick members by position (1 is cfginfo.txt, 2 manuinfo.txt, 3 res.zip) and expect
  // five of them, so keep the order and the count. They also rely on cfginfo.txt being stored as
  // plain text and manuinfo.txt being deflated.
  static std::vector<ZipMember> GoodMembers() {
    return {
        Directory("oem/"),
        File("oem/cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n"),
        File("oem/manuinfo.txt", std::string(3000, 'm') + "\nMAC_ADDRESS:1\n", true),
        File("oem/res.zip", std::string(70000, 'r'), true),
        File("oem/empty", ""),
    };
  }

  testing_support::ScratchDir scratch_;
  // Must stay below scratch_: members are initialised in the order of declaration, and this one
  // asks scratch_ for its path.
  const std::string dir_ = scratch_.path();
};

TEST_F(ArchiveCheckTest, WellFormedArchivesPass) {
  ArchiveCheck plain = Check(BuildZip(GoodMembers()));
  EXPECT_TRUE(plain.safe()) << plain.status.words();
  // The directory entry and the empty file count as members too.
  EXPECT_EQ(plain.members, 5);

  // A zip comment follows the end record, so that record is no longer the last thing in the file
  // and has to be searched for.
  ArchiveCheck commented = Check(BuildZip(GoodMembers(), Commented("made for the OEM")));
  EXPECT_TRUE(commented.safe()) << commented.status.words();

  std::vector<ZipMember> streamed = GoodMembers();
  // With a data descriptor the checksum and sizes follow the member's data, so the checker has to
  // allow for those extra bytes before the next member.
  streamed[2].data_descriptor = true;
  streamed[3].data_descriptor = true;
  ArchiveCheck with_descriptors = Check(BuildZip(streamed));
  EXPECT_TRUE(with_descriptors.safe()) << with_descriptors.status.words();

  ArchiveCheck no_members = Check(BuildZip({}));
  EXPECT_TRUE(no_members.safe()) << no_members.status.words();
  EXPECT_EQ(no_members.members, 0);
}

TEST_F(ArchiveCheckTest, MembersBesideTheFolderAreLeftOut) {
  std::vector<ZipMember> members = GoodMembers();
  for (std::string name : {"__MACOSX/oem/._cfginfo.txt", "x", "custom.zip", "oemx/y"}) {
    // Not being safe is not yet a reason to refuse: a harmless name outside oem/ is skipped and
    // counted, and the archive still passes.
    EXPECT_FALSE(MemberNameSafe(name)) << name;
    EXPECT_TRUE(MemberBesideTheFolder(name)) << name;
    members.push_back(File(name, "payload"));
  }
  ArchiveCheck check = Check(BuildZip(members));
  EXPECT_TRUE(check.safe()) << check.status.words();
  // The total includes the skipped ones: 5 good members and 4 beside the folder.
  EXPECT_EQ(check.members, 9);
  EXPECT_EQ(check.left_out, 4);
  EXPECT_EQ(Check(BuildZip(GoodMembers())).left_out, 0);
  // None of these is beside the folder: the first lies in it, and the rest are empty, absolute, or
  // contain ".." or a backslash. "a/../x" counts as bad although it would not climb above its
  // start.
  for (std::string name : {"oem/x", "../x", "/etc/x", "oem/../../x", "a/../x", "\\x", ""}) {
    EXPECT_FALSE(MemberBesideTheFolder(name)) << name;
  }
}

TEST_F(ArchiveCheckTest, MembersThatLeaveTheOemFolderAreRefused) {
  // "__MACOSX/../../x" begins like a member that would be left out, but its ".." must get the
  // whole archive refused.
  for (std::string name : {"../x", "/etc/x", "oem/../../x", "__MACOSX/../../x", "oem\\..\\x"}) {
    std::vector<ZipMember> members = GoodMembers();
    members.push_back(File(name, "payload"));
    ArchiveCheck check = Check(BuildZip(members));
    EXPECT_FALSE(check.safe()) << name;
    EXPECT_NE(check.status.words().find("outside the oem folder"), std::string::npos) << check.status.words();
  }
}

TEST_F(ArchiveCheckTest, LinksAndOtherSpecialMembersAreRefused) {
  // A link inside the folder could point anywhere, and a later member would be
  // written through it.
  for (uint32_t mode : {0120777U, 0020644U, 0060644U, 0010644U, 0140755U}) {
    std::vector<ZipMember> members = GoodMembers();
    members.push_back(Special("oem/link", "/etc", mode));
    members.push_back(File("oem/link/passwd", "root::0:0::/:/bin/sh\n"));
    ArchiveCheck check = Check(BuildZip(members));
    EXPECT_FALSE(check.safe()) << std::oct << mode;
    EXPECT_NE(check.status.words().find("neither a file nor a directory: oem/link"), std::string::npos)
        << check.status.words();
  }
}

TEST_F(ArchiveCheckTest, ReadersMustSeeTheSameMembers) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    const char* reason;
  };
  std::vector<Case> cases;
  {
    // A reader that walks the local headers would create "../x".
    std::vector<ZipMember> members = GoodMembers();
    members[1].local_name = "../cfginfo.tx";
    cases.push_back({"local name differs", members, "local and central names differ"});
  }
  {
    // A whole member that only the local headers show, hidden after another one.
    std::string hidden = BuildZip({File("../hidden", "x")});
    // Cuts the small archive at its first central directory signature, which leaves just a local
    // header and its data. Placed after member 1, it is absent from the outer archive's directory
    // and shows up as a gap between listed members.
    hidden.resize(hidden.find(std::string("\x50\x4b\x01\x02", 4)));
    std::vector<ZipMember> members = GoodMembers();
    members[1].trailing = hidden;
    cases.push_back({"hidden member", members, "data between members"});
  }
  {
    std::vector<ZipMember> members = GoodMembers();
    members.back().trailing = "trailing bytes";
    cases.push_back({"data before the directory", members, "data between the last member"});
  }
  for (const Case& c : cases) {
    ArchiveCheck check = Check(BuildZip(c.members));
    EXPECT_FALSE(check.safe()) << c.what;
    EXPECT_NE(check.status.words().find(c.reason), std::string::npos) << c.what << ": " << check.status.words();
  }
}

TEST_F(ArchiveCheckTest, ArchivesThatCannotBeReadAreRefused) {
  std::string good = BuildZip(GoodMembers());
  std::string corrupt = good;
  // Inside the deflated data of the manufacturing file.
  std::size_t data = corrupt.find("oem/manuinfo.txt") + std::string("oem/manuinfo.txt").size() + 5;
  // The search found the first copy of the name, in the local header, which the member's data
  // follows. XOR with a nonzero value surely changes the byte and keeps the length, so all offsets
  // stay right.
  corrupt[data] = static_cast<char>(corrupt[data] ^ 0x5a);
  std::string stored_crc = good;
  std::size_t stored = stored_crc.find("@@\r\n");
  // This text can be found because the member is stored uncompressed. Swapping one character
  // leaves the structure whole and makes the recorded checksum wrong.
  stored_crc[stored] = '#';

  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // Cutting 7 bytes off the end breaks the 22-byte end record, so it is not found. Cutting 40 off
  // the start leaves that record whole, but the directory now lies 40 bytes before the offset it
  // gives.
  const std::vector<Case> cases = {
      {"empty file", "", "too short"},
      {"text file", "this is not a zip archive, only some text that is long enough\n", "no end of central directory"},
      {"cut at the end", good.substr(0, good.size() - 7), "no end of central directory"},
      {"cut at the start", good.substr(40), "central directory is not where"},
      {"zip64", BuildZip(GoodMembers(), Zip64Count()), "zip64"},
      {"damaged deflate data", corrupt, "damaged"},
      {"stored data with another crc", stored_crc, "damaged: oem/cfginfo.txt"},
  };
  for (const Case& c : cases) {
    ArchiveCheck check = Check(c.bytes);
    EXPECT_FALSE(check.safe()) << c.what;
    EXPECT_EQ(check.status.code(), frame::kResultFailed) << c.what;
    EXPECT_NE(check.status.words().find(c.reason), std::string::npos) << c.what << ": " << check.status.words();
  }
  // Both paths must end in the same complete message. On Unix a directory can be opened for
  // reading, so a successful open alone does not prove there is an archive.
  for (const std::string& unreadable : {dir_ + "/missing.zip", dir_ /* a directory */}) {
    ArchiveCheck check = CheckArchiveMembers(unreadable);
    EXPECT_FALSE(check.safe()) << unreadable;
    EXPECT_EQ(check.status.code(), frame::kResultFailed) << unreadable;
    EXPECT_EQ(check.status.words(), "custom file refused: cannot open the archive.\n") << unreadable;
  }
}

TEST_F(ArchiveCheckTest, RefusalReasonsShowOnlyPrintableText) {
  std::vector<ZipMember> members = GoodMembers();
  // Printed raw, the line break would start a forged log line and the escape byte would reach the
  // terminal. Each must become "?", while the printable "[0m" stays.
  members.push_back(File("../\n2024-01-01 fake log line\x1b[0m", "x"));
  ArchiveCheck check = Check(BuildZip(members));
  ASSERT_FALSE(check.safe());
  // One line: printable text up to its own line end.
  const std::string& words = check.status.words();
  // An assertion that stops the test, because the loop below takes size() - 1 and relies on the
  // text ending in a line break.
  ASSERT_TRUE(words.ends_with(".\n")) << words;
  for (char c : words.substr(0, words.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
  }
  EXPECT_NE(check.status.words().find("../?2024-01-01 fake log line?[0m"), std::string::npos) << check.status.words();
}

}  // namespace
}  // namespace customisation
