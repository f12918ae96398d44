#include "frame/result_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace frame {
namespace {

TEST(ResultCodeTest, AResultLeavesItsLowByteAsTheExitStatus) {
  const struct {
    int result;
    int status;
  } cases[] = {
      {kResultOk, 0},
      {kResultFailed, 255},
      {kResultNoMemory, 254},
      {kResultCrcFailed, 247},
      {kResultStalled, 246},
      {kResultSignatureFailed, 244},
      {kResultRefusedPair, 243},
      {2, 2},
      {4, 4},
      {256 + 5, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatusOf(c.result), c.status) << c.result;
}

TEST(ResultCodeTest, EachExitStatusHasOneMeaning) {
  std::set<int> codes;
  std::set<int> statuses;
  for (const ResultRow& row : kResultTable) {
    EXPECT_TRUE(codes.insert(row.code).second) << "code " << row.code << " twice";
    EXPECT_TRUE(statuses.insert(ExitStatusOf(row.code)).second) << "exit status of " << row.code << " twice";
  }
}

TEST(ResultCodeTest, TheMeaningOfAnExitStatus) {
  const struct {
    int status;
    bool check_only;
    const char* meaning;
  } cases[] = {
      {0, true, "accepted: the check passed"},
      {0, false, "accepted: the update was installed"},
      {249, false, "refused: the package is not newer than the board's version, or the version file cannot be read"},
      {248, true, "refused: the board type is not in the package's compatible boards"},
      {247, true, "refused: the package CRC differs from the head's"},
      {246, false, "failed: the update stalled"},
      {244, true, "refused: the signature is missing, cannot be recovered with the board's key, or differs"},
      {243, false, "refused: the board's and the package's inner versions are a refused pair"},
      {255, false, "failed: the head, table or signature could not be read, or a step failed"},
      // Statuses told by their number alone.
      {251, false, "failed with status 251"},
      {254, true, "failed with status 254"},
      {1, false, "failed with status 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatusMeaning(c.status, c.check_only), c.meaning) << c.status;
}

}  // namespace
}  // namespace frame
